#include "join.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <cstring>
#include <cstdint>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>

#include "hash.h"
#include "trace.h"

namespace natjoin {

namespace {

constexpr std::uint32_t endofchain = UINT32_MAX;
constexpr std::uint64_t seed = 0x2d358dccaa6c78a5ULL;
// How many entries ahead a hash table loop asks for the slot it will need:
// the loops are bound by memory latency, not by computation.
constexpr std::size_t lookahead = 16;

// A slot's tag is the high half of its entry's hash but for the lowest bit,
// which a RightIndex sets when the entry's group has more than one row: so
// probing a one-row group never reads the group's chain.
constexpr std::uint32_t several = 1;
std::uint32_t tagof(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) & ~several; }
bool sametag(const Slot& slot, std::uint32_t tag) { return (slot.tag & ~several) == tag; }

// Linear probing over more than twice as many slots as entries, in a buffer
// kept from table to table: clearing memory costs less than new memory. The
// slots may be split into `parts` equal parts (1 or 2) that probing never
// leaves, so that each part can be cleared and filled by a thread of its own;
// each part alone has more slots than there are entries, so a probe always
// ends. A part must be cleared before it is used.
struct HashTable {
  HashTable(Flat<Slot>& buffer, std::size_t entries, std::size_t parts = 1) : slots(buffer) {
    std::size_t size = 16;
    while (size <= 2 * entries) size *= 2;
    if (slots.size() < size) {
      slots = Flat<Slot>();
      slots.extend(size);
    }
    mask = size - 1;
    partmask = size / parts - 1;
    partshift = static_cast<unsigned>(__builtin_ctzll(size / parts));
  }
  // Zeroed by writing rather than taken zero from the system: a page first
  // read and then written faults twice, and the second fault makes every
  // processor running one of our threads flush its TLB.
  void clear(std::size_t part) {
    std::memset(static_cast<void*>(slots.data() + part * (partmask + 1)), 0, (partmask + 1) * sizeof(Slot));
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots[hash & mask]); }
  std::size_t home(std::uint64_t hash) const { return hash & mask; }
  std::size_t after(std::size_t slot) const { return (slot & ~partmask) | ((slot + 1) & partmask); }
  std::size_t part(std::uint64_t hash) const { return home(hash) >> partshift; }

  Flat<Slot>& slots;
  std::size_t mask;
  std::size_t partmask;  // slot numbers within a part
  unsigned partshift;    // log2 of the slots in a part
};

// Runs work(0) .. work(parts - 1), all but the last on threads of their own,
// and rethrows the first exception any of them threw. Without threads to
// be had, runs them one after another.
template <class Work>
void inparallel(std::size_t parts, const Work& work) {
  std::vector<std::future<void>> others;
  for (std::size_t p = 0; p + 1 < parts; ++p) {
    try {
      others.push_back(std::async(std::launch::async, [&work, p] { work(p); }));
    } catch (const std::system_error&) {
      work(p);
    }
  }
  std::exception_ptr failure;
  try {
    work(parts - 1);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::future<void>& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Calls visit(i, hashof(i)) for i from 0 to n-1 where keep(hashof(i)), in
// increasing i. Each kept hash is computed `lookahead` visits early and its
// slot requested then, so that the visits find their slots in the cache;
// halfway there, warm(slot, 0) may request what the slot leads to, and
// three quarters of the way there warm(slot, 1) what that leads to.
template <class HashOf, class Keep, class Visit, class Warm>
void withhashes(const HashTable& table, std::size_t n, const HashOf& hashof, const Keep& keep, const Visit& visit,
                const Warm& warm) {
  struct Pending {
    std::size_t i;
    std::uint64_t hash;
  };
  Pending ring[lookahead];
  std::size_t next = 0;  // the next i to hash
  const auto pull = [&](Pending& pending) {
    while (next < n) {
      const std::uint64_t hash = hashof(next);
      if (keep(hash)) {
        pending = {next++, hash};
        table.prefetch(hash);
        return true;
      }
      ++next;
    }
    return false;
  };
  // The ring holds `count` visits from `head` on; it is full until every i
  // is hashed, and from then on only empties.
  std::size_t count = 0;
  while (count < lookahead && pull(ring[count])) ++count;
  for (std::size_t head = 0; count > 0; head = (head + 1) % lookahead) {
    if (count > lookahead / 2) warm(table.slots[table.home(ring[(head + lookahead / 2) % lookahead].hash)], 0);
    if (count > lookahead / 4) warm(table.slots[table.home(ring[(head + lookahead / 4) % lookahead].hash)], 1);
    const Pending current = ring[head];
    if (!pull(ring[head])) --count;
    visit(current.i, current.hash);
  }
}

// Rows are numbered with 32 bits, and slots hold a row number plus one; a
// table beyond that could not have been held in memory anyway.
void requirerownumbers(std::size_t rows) {
  if (rows >= endofchain) throw std::bad_alloc();
}

// Direct access to one attribute's values of a relation.
struct Access {
  const Rows* rows;
  std::uint32_t slot;
  std::uint32_t col;
};

Access accessof(const Store& store, const Relation& relation, std::size_t attr) {
  const Column& c = relation.cols[attr];
  return {&store.tables[relation.operands[c.slot]].rows, c.slot, c.col};
}

std::string_view valueat(const Access& a, const std::uint32_t* tuple) { return a.rows->value(tuple[a.slot], a.col); }

// The shared values of a row as a step hashes and compares them. When the
// shared attributes are consecutive on both sides and paired in order
// (always so for one pair), a row's shared values are one text in its pool,
// each followed by its comma, and are hashed and compared whole; otherwise
// value by value.
struct Key {
  std::vector<std::uint32_t> cols;  // the shared positions of one side, in pair order
  bool whole = false;               // hash and compare cells(row, cols[0], cols.size())
};

std::uint64_t hashkey(const Rows& rows, std::size_t row, const Key& key) {
  if (key.whole) return hashvalue(rows.cells(row, key.cols[0], key.cols.size()), seed);
  std::uint64_t hash = seed;
  for (const std::uint32_t col : key.cols) hash = hashvalue(rows.value(row, col), hash);
  return hash;
}

bool samekey(const Rows& rows, std::size_t a, std::size_t b, const Key& key) {
  if (key.whole) return sametext(rows.cells(a, key.cols[0], key.cols.size()), rows.cells(b, key.cols[0], key.cols.size()));
  for (const std::uint32_t col : key.cols)
    if (!sametext(rows.value(a, col), rows.value(b, col))) return false;
  return true;
}

const Flat<std::uint32_t>& distinctof(const Store& store, Join& join, std::int64_t table) {
  auto& cached = join.distinct[static_cast<std::size_t>(table)];
  if (!cached) cached = distinctrows(store.tables[static_cast<std::size_t>(table)].rows, join.slots);
  return *cached;
}

// Fills commonleft/commonright with every pair of equal attribute texts, by
// left position, then right position.
void findcommon(const Store& store, Join& join, const Table& right) {
  join.commonleft.clear();
  join.commonright.clear();
  std::unordered_map<std::string_view, std::vector<std::int64_t>> positions;
  for (std::size_t b = 0; b < right.attrs.size(); ++b)
    positions[right.attrs[b].text].push_back(static_cast<std::int64_t>(b));
  const Relation& left = join.result;
  for (std::size_t a = 0; a < left.cols.size(); ++a) {
    const auto found = positions.find(left.attribute(store, a).text);
    if (found == positions.end()) continue;
    for (const std::int64_t b : found->second) {
      join.commonleft.push_back(static_cast<std::int64_t>(a));
      join.commonright.push_back(b);
    }
  }
}

// Rows of left x right, left row major, right row minor.
void product(const Relation& left, const Flat<std::uint32_t>& right, Relation& work) {
  const std::size_t width = left.width();
  std::size_t total = 0;
  if (!__builtin_mul_overflow(left.count(), right.size() * (width + 1), &total)) work.rowids.reserve(total);
  for (std::size_t r = 0; r < left.count(); ++r) {
    const std::uint32_t* tuple = left.rowids.data() + r * width;
    for (const std::uint32_t row : right) {
      work.rowids.append(tuple, width);
      work.rowids.push_back(row);
    }
  }
}

// The right rows grouped by their shared values. Each group is a chain of row
// numbers in increasing order: a slot holds the group's first row and
// next[row] the following one; next[] is written only for rows added.
struct RightIndex {
  RightIndex(const Rows& rows, const Key& key, Flat<Slot>& slots, std::size_t parts)
      : rows(rows), key(key), table(slots, rows.count(), parts), parts(parts) {
    requirerownumbers(rows.count());
    next.extend(rows.count());
  }

  // Adds the rows of `rowlist`, distinct and in increasing order.
  void add(const Flat<std::uint32_t>& rowlist) {
    const std::size_t n = rowlist.size();
    addrows(n, [&](std::size_t i) { return rowlist[i]; }, false);
  }

  // Adds every row, dropping repeats: equal rows share their group, so each
  // new row is compared with its group's rows only. Returns false, leaving
  // the index unusable, when a group grows past `chainlimit` rows, where
  // finding the table's distinct rows first costs less.
  bool addall() {
    return addrows(rows.count(), [](std::size_t i) { return static_cast<std::uint32_t>(i); }, true);
  }

  const Rows& rows;
  const Key& key;  // the shared right positions
  HashTable table;
  std::size_t parts;  // of the table, each filled by a thread of its own
  Flat<std::uint32_t> next;

 private:
  static constexpr std::size_t chainlimit = 16;
  static constexpr std::uint32_t toolong = endofchain - 1;  // never a row number

  // Adds rowat(n-1) down to rowat(0), so that chains end up in increasing
  // order; with `dropping`, a row replaces a later copy of itself.
  template <class RowAt>
  bool addrows(std::size_t n, const RowAt& rowat, bool dropping) {
    std::vector<char> fit(parts, 1);
    inparallel(parts, [&](std::size_t part) { fit[part] = addpart(part, n, rowat, dropping); });
    return std::find(fit.begin(), fit.end(), 0) == fit.end();
  }

  // Adds the rows whose home slot lies in part `part`. Parts share no group,
  // and each row's `next` entry is written by its part only.
  template <class RowAt>
  bool addpart(std::size_t part, std::size_t n, const RowAt& rowat, bool dropping) {
    table.clear(part);
    bool fits = true;
    const auto hashof = [&](std::size_t i) { return hashkey(rows, rowat(n - 1 - i), key); };
    // A row that finds a group is compared with the group's first row: its
    // offsets are requested first, then its bytes.
    const auto warm = [&](const Slot& slot, int stage) {
      if (slot.entry == 0) return;
      const std::size_t cell = (slot.entry - 1) * rows.width + key.cols[0];
      if (stage == 0)
        __builtin_prefetch(rows.ends.data() + cell);
      else
        __builtin_prefetch(rows.pool.data() + rows.end(cell));
    };
    const auto inpart = [&](std::uint64_t hash) { return table.part(hash) == part; };
    withhashes(table, n, hashof, inpart, [&](std::size_t i, std::uint64_t hash) {
      if (!fits) return;
      const std::uint32_t row = rowat(n - 1 - i);
      const std::uint32_t tag = tagof(hash);
      for (std::size_t s = table.home(hash);; s = table.after(s)) {
        Slot& slot = table.slots[s];
        if (slot.entry == 0) {
          slot = {tag, row + 1};
          next[row] = endofchain;
          return;
        }
        if (sametag(slot, tag) && samekey(rows, slot.entry - 1, row, key)) {
          const bool single = (slot.tag & several) == 0;
          const std::uint32_t rest = dropping ? withoutcopy(slot.entry - 1, row, single) : slot.entry - 1;
          fits = rest != toolong;
          next[row] = rest;
          slot = {rest == endofchain ? tag : tag | several, row + 1};
          return;
        }
      }
    }, warm);
    return fits;
  }

  // The group starting at `head` (`single` when that is its only row)
  // without its row equal to `row`, if it has one (a group holds no two equal
  // rows, so at most one); returns the group's first row then, or `toolong`.
  std::uint32_t withoutcopy(std::uint32_t head, std::uint32_t row, bool single) {
    const std::string_view text = rows.cells(row, 0, rows.width);
    if (single) return sametext(rows.cells(head, 0, rows.width), text) ? endofchain : head;
    std::uint32_t* link = &head;
    for (std::size_t steps = 0; *link != endofchain; link = &next[*link]) {
      if (++steps > chainlimit) return toolong;
      if (sametext(rows.cells(*link, 0, rows.width), text)) {
        *link = next[*link];
        break;
      }
    }
    return head;
  }
};

// Marks the rows of `rows` that differ from every earlier row.
std::vector<bool> firstoccurrences(const Rows& rows) {
  Flat<Slot> slots;
  std::vector<bool> firsts(rows.count(), false);
  for (const std::uint32_t row : distinctrows(rows, slots)) firsts[row] = true;
  return firsts;
}

// Rows of left and right that agree on every shared pair, left row major,
// right row minor. Left rows go in blocks: first every slot the block needs
// is requested, then the first candidate row of each, then its value bytes,
// and only then are values compared, so that memory is read in parallel.
// With two parts, each half of the left rows is joined by a thread of its
// own into its own rows, the second half's then added to the first's.
void naturaljoin(const Store& store, Join& join, const Relation& left, std::int64_t rightnumber, bool contributes,
                 Relation& work) {
  const Rows& right = store.tables[static_cast<std::size_t>(rightnumber)].rows;
  if (right.count() == 0 || left.count() == 0) return;
  const std::size_t parts = left.count() + right.count() >= join.parallelfrom ? 2 : 1;
  const std::size_t pairs = join.commonleft.size();
  Key key;
  std::vector<Access> leftcols(pairs);
  for (std::size_t p = 0; p < pairs; ++p) {
    key.cols.push_back(static_cast<std::uint32_t>(join.commonright[p]));
    leftcols[p] = accessof(store, left, static_cast<std::size_t>(join.commonleft[p]));
  }
  key.whole = true;
  for (std::size_t p = 1; p < pairs; ++p)
    key.whole = key.whole && key.cols[p] == key.cols[0] + p && leftcols[p].slot == leftcols[0].slot &&
                leftcols[p].col == leftcols[0].col + p;
  const std::vector<std::uint32_t>& rightcols = key.cols;
  const Access& leftfirst = leftcols[0];
  // The shared values of a left row: the whole text, or value by value.
  const auto leftcells = [&](const std::uint32_t* tuple) { return leftfirst.rows->cells(tuple[leftfirst.slot], leftfirst.col, pairs); };
  std::optional<RightIndex> index;
  if (!join.distinct[static_cast<std::size_t>(rightnumber)]) {
    index.emplace(right, key, join.slots, parts);
    if (!index->addall()) index.reset();
  }
  if (!index) {
    const Flat<std::uint32_t>& rightrows = distinctof(store, join, rightnumber);
    index.emplace(right, key, join.slots, parts);
    index->add(rightrows);
  }
  const HashTable& table = index->table;
  // Before the first step the left operand is a stored table as it was read
  // (one operand, all its columns, so a tuple's first entry is its row),
  // which may repeat rows. Equal left rows find the same group: as long as
  // no group has been found twice, the left rows joined are distinct. Each
  // part marks the groups its rows find in found[part]; once a part finds a
  // group twice, it joins only first occurrences from then on. A part's rows
  // may still repeat the rows of an earlier part: when any part found a group
  // twice or two parts found one group, the rows of left rows that are not
  // first occurrences are dropped once all parts are done.
  const Rows* const leftrows = left.distinct ? nullptr : &store.tables[static_cast<std::size_t>(left.operands.front())].rows;
  const std::size_t words = leftrows ? table.slots.size() / 64 + 1 : 0;
  std::vector<std::vector<std::uint64_t>> found(parts, std::vector<std::uint64_t>(words));
  std::vector<char> foundtwice(parts, 0);
  std::once_flag firstsfound;
  std::vector<bool> firsts;  // set once a group is found twice
  const auto findfirsts = [&] { std::call_once(firstsfound, [&] { firsts = firstoccurrences(*leftrows); }); };
  const auto matches = [&](const std::uint32_t* tuple, std::uint32_t row) {
    if (key.whole) return sametext(leftcells(tuple), right.cells(row, rightcols[0], pairs));
    for (std::size_t p = 0; p < pairs; ++p)
      if (!sametext(valueat(leftcols[p], tuple), right.value(row, rightcols[p]))) return false;
    return true;
  };

  const std::size_t width = left.width();
  const std::size_t count = left.count();
  std::vector<Flat<std::uint32_t>> pieces(parts);
  inparallel(parts, [&](std::size_t part) {
    Flat<std::uint32_t>& out = part == 0 ? work.rowids : pieces[part];
    constexpr std::size_t block = 64;
    constexpr std::size_t nothing = SIZE_MAX;
    std::uint64_t hashes[block];
    std::size_t candidates[block];
    bool twice = false;
    const std::size_t end = count * (part + 1) / parts;
    for (std::size_t base = count * part / parts; base < end; base += block) {
      const std::size_t m = std::min(block, end - base);
      const std::uint32_t* tuples = left.rowids.data() + base * width;
      // After the first step the left rows' values lie anywhere in their tables.
      for (std::size_t j = 0; j < m; ++j)
        for (const Access& a : leftcols) __builtin_prefetch(a.rows->ends.data() + tuples[j * width + a.slot] * a.rows->width + a.col);
      for (std::size_t j = 0; j < m; ++j)
        for (const Access& a : leftcols) __builtin_prefetch(valueat(a, tuples + j * width).data());
      for (std::size_t j = 0; j < m; ++j) {
        std::uint64_t hash = seed;
        if (key.whole)
          hash = hashvalue(leftcells(tuples + j * width), seed);
        else
          for (const Access& a : leftcols) hash = hashvalue(valueat(a, tuples + j * width), hash);
        hashes[j] = hash;
        table.prefetch(hash);
      }
      for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t tag = tagof(hashes[j]);
        candidates[j] = nothing;
        for (std::size_t s = table.home(hashes[j]); table.slots[s].entry != 0; s = table.after(s)) {
          if (sametag(table.slots[s], tag)) {
            candidates[j] = s;
            const std::uint32_t row = table.slots[s].entry - 1;
            __builtin_prefetch(right.ends.data() + row * right.width + rightcols[0]);
            if (table.slots[s].tag & several) __builtin_prefetch(index->next.data() + row);
            break;
          }
        }
      }
      for (std::size_t j = 0; j < m; ++j)
        if (candidates[j] != nothing) __builtin_prefetch(right.value(table.slots[candidates[j]].entry - 1, rightcols[0]).data());
      for (std::size_t j = 0; j < m; ++j) {
        if (candidates[j] == nothing) continue;
        const std::uint32_t* tuple = tuples + j * width;
        const std::uint32_t tag = tagof(hashes[j]);
        std::uint32_t first = endofchain;
        std::size_t at = 0;
        for (std::size_t s = candidates[j]; table.slots[s].entry != 0; s = table.after(s)) {
          if (sametag(table.slots[s], tag) && matches(tuple, table.slots[s].entry - 1)) {
            first = table.slots[s].entry - 1;
            at = s;
            break;
          }
        }
        if (first == endofchain) continue;
        if (leftrows && !twice) {
          std::uint64_t& word = found[part][at / 64];
          const std::uint64_t bit = std::uint64_t{1} << (at % 64);
          twice = (word & bit) != 0;
          word |= bit;
          if (twice) findfirsts();
        }
        if (twice && !firsts[tuple[0]]) continue;
        const bool chained = (table.slots[at].tag & several) != 0;
        for (std::uint32_t row = first; row != endofchain; row = chained ? index->next[row] : endofchain) {
          out.append(tuple, width);
          if (contributes) out.push_back(row);
        }
      }
    }
    foundtwice[part] = twice;
  });
  for (std::size_t part = 1; part < parts; ++part) work.rowids.append(pieces[part].data(), pieces[part].size());
  if (!leftrows || parts == 1) return;
  bool repeats = std::find(foundtwice.begin(), foundtwice.end(), 1) != foundtwice.end();
  for (std::size_t w = 0; w < words && !repeats; ++w) {
    std::uint64_t earlier = 0;  // groups found by the parts before
    for (std::size_t part = 0; part < parts && !repeats; ++part) {
      repeats = (found[part][w] & earlier) != 0;
      earlier |= found[part][w];
    }
  }
  if (repeats) {
    findfirsts();
    const std::size_t stride = work.width();
    std::size_t kept = 0;
    for (std::size_t at = 0; at < work.rowids.size(); at += stride)
      if (firsts[work.rowids[at]]) {
        std::memmove(work.rowids.data() + kept, work.rowids.data() + at, stride * sizeof(std::uint32_t));
        kept += stride;
      }
    work.rowids.truncate(kept);
  }
}

}  // namespace

const Attribute& Relation::attribute(const Store& store, std::size_t attr) const {
  const Column& c = cols[attr];
  return store.tables[operands[c.slot]].attrs[c.col];
}

std::string_view Relation::value(const Store& store, std::size_t row, std::size_t attr) const {
  return valueat(accessof(store, *this, attr), rowids.data() + row * width());
}

Flat<std::uint32_t> distinctrows(const Rows& rows, Flat<Slot>& slots) {
  const std::size_t n = rows.count();
  requirerownumbers(n);
  HashTable table(slots, n);
  table.clear(0);
  Flat<std::uint32_t> kept;
  kept.reserve(n);
  const auto hashof = [&](std::size_t r) { return hashvalue(rows.cells(r, 0, rows.width), seed); };
  const auto nothing = [](const Slot&, int) {};
  const auto all = [](std::uint64_t) { return true; };
  withhashes(table, n, hashof, all, [&](std::size_t r, std::uint64_t hash) {
    const std::uint32_t tag = tagof(hash);
    for (std::size_t s = table.home(hash);; s = table.after(s)) {
      Slot& slot = table.slots[s];
      if (slot.entry == 0) {
        slot = {tag, static_cast<std::uint32_t>(r + 1)};
        kept.push_back(static_cast<std::uint32_t>(r));
        return;
      }
      if (sametag(slot, tag) && sametext(rows.cells(slot.entry - 1, 0, rows.width), rows.cells(r, 0, rows.width))) return;
    }
  }, nothing);
  return kept;
}

void parsequery(std::string_view queryline, const Store& store, Join& join) {
  join.joinorder.clear();
  const std::size_t open = queryline.find('(');
  if (open == std::string_view::npos) return;
  std::unordered_map<std::string_view, std::vector<std::int64_t>> byname;
  for (std::size_t t = 0; t < store.tables.size(); ++t) byname[store.tables[t].name].push_back(static_cast<std::int64_t>(t));
  for (std::size_t k = open + 1; k < queryline.size();) {
    std::size_t end = queryline.find_first_of(",)", k);
    if (end == std::string_view::npos) end = queryline.size();
    const auto found = byname.find(queryline.substr(k, end - k));
    if (found != byname.end()) join.joinorder.insert(join.joinorder.end(), found->second.begin(), found->second.end());
    k = end + 1;
  }
}

void startresult(const Store& store, Join& join) {
  const std::int64_t first = join.joinorder.front();
  const Table& table = store.tables[static_cast<std::size_t>(first)];
  requirerownumbers(table.rows.count());
  Relation& result = join.result;
  result = Relation{};
  result.operands = {first};
  for (std::size_t c = 0; c < table.attrs.size(); ++c) result.cols.push_back({0, static_cast<std::uint32_t>(c)});
  result.rowids.resize(static_cast<std::size_t>(table.lastrows + 1));
  std::iota(result.rowids.begin(), result.rowids.end(), 0U);
  join.commonleft.clear();
  join.commonright.clear();
  join.distinct.assign(store.tables.size(), std::nullopt);
}

// Why the result of a step needs no duplicate removal of its own: a combined
// row holds the whole left row, and every right value either stands in it
// (a non-shared attribute) or equals a left value of it (a shared one, which
// the join requires equal). So two equal combined rows come from equal left
// rows and equal right rows. The step reads the distinct rows of the right
// table; the running result is distinct after any step, and before the
// first its repeated rows are passed over (at once for a product, from the
// first group found twice for a natural join). Hence a step cannot produce
// two equal rows. Order is kept too: the first occurrence of a combined row
// in the full left-major order pairs the first occurrences of its left and
// right rows.
void joinstep(const Store& store, Join& join, std::size_t s) {
  if (debug_mode) {
    traceout(std::to_string(s));
    traceout(". ITERACIO : ");
  }
  const std::int64_t rightnumber = join.joinorder[s];
  const Table& right = store.tables[static_cast<std::size_t>(rightnumber)];
  Relation& left = join.result;
  findcommon(store, join, right);
  const bool natural = !join.commonleft.empty();
  if (!left.distinct && !natural) {  // a stored table as it was read: one operand, all its columns
    left.rowids = distinctof(store, join, left.operands.front());
    left.distinct = true;
  }
  if (debug_mode) traceout(natural ? "(join)\n" : "(direktszorzas)\n");

  std::vector<std::int64_t> pairedwith(right.attrs.size());
  reset(pairedwith);
  for (std::size_t p = 0; p < join.commonright.size(); ++p)
    pairedwith[static_cast<std::size_t>(join.commonright[p])] = join.commonleft[p];

  Relation& work = join.work;
  work = Relation{};
  work.operands = left.operands;
  work.cols = left.cols;
  const auto slot = static_cast<std::uint32_t>(left.operands.size());
  for (std::size_t b = 0; b < right.attrs.size(); ++b)
    if (pairedwith[b] < 0) work.cols.push_back({slot, static_cast<std::uint32_t>(b)});
  const bool contributes = work.cols.size() > left.cols.size();
  if (contributes) work.operands.push_back(rightnumber);

  if (natural)
    naturaljoin(store, join, left, rightnumber, contributes, work);
  else
    product(left, distinctof(store, join, rightnumber), work);
}

void promoteresult(const Store& store, Join& join) {
  join.result = std::move(join.work);
  join.result.distinct = true;
  join.work = Relation{};
  if (!debug_mode) return;
  const Relation& result = join.result;
  traceout("Eredmeny tabla :\n");
  debug(result.count(), result.cols.size(), [&](std::size_t r, std::size_t c) { return result.value(store, r, c); });
  traceout("Eredmeny tabla attributumai : ");
  std::vector<std::string_view> texts;
  for (std::size_t a = 0; a < result.cols.size(); ++a) texts.push_back(result.attribute(store, a).text);
  debug_a(texts.size(), texts);
  traceout("\n\n");
}

}  // namespace natjoin
