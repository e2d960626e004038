#include "join.h"

#include <cstdint>
#include <new>
#include <numeric>
#include <string>
#include <unordered_map>

#include "hash.h"
#include "trace.h"

namespace natjoin {

namespace {

constexpr std::uint32_t endofchain = UINT32_MAX;
constexpr std::uint64_t seed = 0x2d358dccaa6c78a5ULL;

// A slot of an open-addressing hash table: the high half of an entry's hash
// and the entry's index plus one (0 marks a free slot).
struct Slot {
  std::uint32_t tag = 0;
  std::uint32_t entry = 0;
};

// A free-slot-rich table size for n entries: a power of two, at least 2n.
std::size_t slotcount(std::size_t n) {
  std::size_t size = 16;
  while (size < 2 * n) size *= 2;
  return size;
}

std::uint32_t tagof(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

// Rows are numbered with 32 bits (and slots count entries plus one); a table
// beyond that could not have been held in memory anyway.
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

bool samerow(const Rows& rows, std::size_t a, std::size_t b) {
  for (std::size_t c = 0; c < rows.width; ++c)
    if (rows.value(a, c) != rows.value(b, c)) return false;
  return true;
}

const std::vector<std::uint32_t>& distinctof(const Store& store, Join& join, std::int64_t table) {
  auto& cached = join.distinct[static_cast<std::size_t>(table)];
  if (!cached) cached = distinctrows(store.tables[static_cast<std::size_t>(table)].rows);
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
void product(const Relation& left, const std::vector<std::uint32_t>& right, Relation& work) {
  const std::size_t width = left.width();
  std::size_t total = 0;
  if (!__builtin_mul_overflow(left.count(), right.size() * (width + 1), &total) && total <= work.rowids.max_size())
    work.rowids.reserve(total);
  for (std::size_t r = 0; r < left.count(); ++r) {
    const std::uint32_t* tuple = left.rowids.data() + r * width;
    for (const std::uint32_t row : right) {
      work.rowids.insert(work.rowids.end(), tuple, tuple + width);
      work.rowids.push_back(row);
    }
  }
}

// Rows of left and right that agree on every shared pair, left row major,
// right row minor. The right rows are indexed by their shared values; each
// group chains its rows in right-row order, so a left row's matches come out
// in that order.
void naturaljoin(const Store& store, const Join& join, const Relation& left, const Rows& right,
                 const std::vector<std::uint32_t>& rightrows, bool contributes, Relation& work) {
  const std::size_t n = rightrows.size();
  if (n == 0 || left.count() == 0) return;
  const std::size_t pairs = join.commonleft.size();
  std::vector<std::uint32_t> rightcols(pairs);
  std::vector<Access> leftcols(pairs);
  for (std::size_t p = 0; p < pairs; ++p) {
    rightcols[p] = static_cast<std::uint32_t>(join.commonright[p]);
    leftcols[p] = accessof(store, left, static_cast<std::size_t>(join.commonleft[p]));
  }

  std::vector<Slot> slots(slotcount(n));
  const std::size_t mask = slots.size() - 1;
  std::vector<std::uint32_t> next(n);
  for (std::size_t i = n; i-- > 0;) {
    const std::uint32_t row = rightrows[i];
    std::uint64_t hash = seed;
    for (const std::uint32_t col : rightcols) hash = hashvalue(right.value(row, col), hash);
    const std::uint32_t tag = tagof(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      Slot& slot = slots[s];
      if (slot.entry == 0) {
        slot = {tag, static_cast<std::uint32_t>(i + 1)};
        next[i] = endofchain;
        break;
      }
      if (slot.tag == tag) {
        const std::uint32_t head = rightrows[slot.entry - 1];
        bool same = true;
        for (std::size_t p = 0; p < pairs && same; ++p) same = right.value(head, rightcols[p]) == right.value(row, rightcols[p]);
        if (same) {
          next[i] = slot.entry - 1;
          slot.entry = static_cast<std::uint32_t>(i + 1);
          break;
        }
      }
    }
  }

  const std::size_t width = left.width();
  for (std::size_t r = 0; r < left.count(); ++r) {
    const std::uint32_t* tuple = left.rowids.data() + r * width;
    std::uint64_t hash = seed;
    for (const Access& a : leftcols) hash = hashvalue(valueat(a, tuple), hash);
    const std::uint32_t tag = tagof(hash);
    std::uint32_t first = endofchain;
    for (std::size_t s = hash & mask; slots[s].entry != 0; s = (s + 1) & mask) {
      if (slots[s].tag != tag) continue;
      const std::uint32_t head = rightrows[slots[s].entry - 1];
      bool same = true;
      for (std::size_t p = 0; p < pairs && same; ++p) same = valueat(leftcols[p], tuple) == right.value(head, rightcols[p]);
      if (same) {
        first = slots[s].entry - 1;
        break;
      }
    }
    for (std::uint32_t i = first; i != endofchain; i = next[i]) {
      work.rowids.insert(work.rowids.end(), tuple, tuple + width);
      if (contributes) work.rowids.push_back(rightrows[i]);
    }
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

std::vector<std::uint32_t> distinctrows(const Rows& rows) {
  const std::size_t n = rows.count();
  requirerownumbers(n);
  std::vector<std::uint32_t> kept;
  kept.reserve(n);
  std::vector<Slot> slots(slotcount(n));
  const std::size_t mask = slots.size() - 1;
  for (std::size_t r = 0; r < n; ++r) {
    std::uint64_t hash = seed;
    for (std::size_t c = 0; c < rows.width; ++c) hash = hashvalue(rows.value(r, c), hash);
    const std::uint32_t tag = tagof(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
      Slot& slot = slots[s];
      if (slot.entry == 0) {
        slot = {tag, static_cast<std::uint32_t>(r + 1)};
        kept.push_back(static_cast<std::uint32_t>(r));
        break;
      }
      if (slot.tag == tag && samerow(rows, slot.entry - 1, r)) break;
    }
  }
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
// rows and equal right rows. The step reads the distinct rows of both
// operands (the running result is distinct after any step; the first table
// is made so here), hence it cannot produce two equal rows. Order is kept
// too: the first occurrence of a combined row in the full left-major order
// pairs the first occurrences of its left and right rows.
void joinstep(const Store& store, Join& join, std::size_t s) {
  if (debug_mode) {
    traceout(std::to_string(s));
    traceout(". ITERACIO : ");
  }
  const std::int64_t rightnumber = join.joinorder[s];
  const Table& right = store.tables[static_cast<std::size_t>(rightnumber)];
  Relation& left = join.result;
  if (!left.distinct) {  // a stored table as it was read: one operand, all its columns
    left.rowids = distinctof(store, join, left.operands.front());
    left.distinct = true;
  }
  findcommon(store, join, right);
  const bool natural = !join.commonleft.empty();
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

  const std::vector<std::uint32_t>& rightrows = distinctof(store, join, rightnumber);
  if (natural)
    naturaljoin(store, join, left, right.rows, rightrows, contributes, work);
  else
    product(left, rightrows, work);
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
