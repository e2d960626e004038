// The join steps: shared attributes, the product, the natural join with its
// index and probe, and the promotion of a step's rows to the running result.
#include "engine/join.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/threads.h"
#include "engine/distinct.h"
#include "engine/hashtable.h"
#include "engine/key.h"
#include "engine/leftrepeats.h"
#include "engine/rightindex.h"
#include "engine/trace.h"

namespace natjoin {

struct JoinSpace {
  // Per table, its distinct rows once a step has needed them.
  std::vector<std::optional<Flat<std::uint32_t>>> distinct;
  HashSpace hashes;  // the hash table a step is building, reused by the next
};

Join::Join() : space(std::make_unique<JoinSpace>()) {}
Join::Join(Join&&) noexcept = default;
Join& Join::operator=(Join&&) noexcept = default;
Join::~Join() = default;

namespace {

const Flat<std::uint32_t>& distinctof(const Store& store, Join& join, std::int64_t table) {
  auto& cached = join.space->distinct[static_cast<std::size_t>(table)];
  if (!cached) cached = distinctrows(store.table(table).rows, join.space->hashes);
  return *cached;
}

// The texts of attributes.
template <class Text>
std::vector<std::string_view> textsof(std::size_t n, Text text) {
  static_assert(std::is_same_v<decltype(text(0)), std::string_view>);
  std::vector<std::string_view> texts;
  texts.reserve(n);
  for (std::size_t a = 0; a < n; ++a) texts.push_back(text(a));
  return texts;
}

// The columns of the step that joins the running result with `right`.
StepColumns columnsof(const Store& store, const Join& join, const Table& right) {
  const Relation& left = join.result;
  return stepcolumns(
      textsof(left.cols.size(), [&](std::size_t a) -> std::string_view { return left.attribute(store, a).text; }),
      textsof(right.attrs.size(), [&](std::size_t b) { return std::string_view(right.attrs[b].text); }));
}

// Hands the rows in `work` to `sink`, if there is one, and empties it;
// returns whether more rows are wanted.
bool handon(RowSink* sink, Relation& work) {
  if (sink == nullptr || work.rowids.empty()) return true;
  const bool more = sink->take(work);
  work.rowids.clear();
  return more;
}

// Rows of left x right, left row major, right row minor; with a sink, handed
// on every `batch` rows or so, until it wants no more.
void product(const Relation& left, const Flat<std::uint32_t>& right, Relation& work, Meter* meter, RowSink* sink,
             std::size_t batch) {
  assert(!left.stored);
  const std::size_t width = left.width();
  std::size_t total = 0;
  if (!__builtin_mul_overflow(left.count(), right.size() * (width + 1), &total))
    work.rowids.reserve(sink ? std::min(total, (batch + right.size()) * (width + 1)) : total);
  for (std::size_t r = 0; r < left.count(); ++r) {
    const std::uint32_t* tuple = left.rowids.data() + r * width;
    for (const std::uint32_t row : right) {
      work.rowids.append(tuple, width);
      work.rowids.push_back(row);
    }
    if (meter) {
      meter->add(1);
      meter->made(right.size());
    }
    if (work.rowids.size() >= batch * (width + 1) && !handon(sink, work)) return;
  }
  handon(sink, work);
}

// The keys of a natural join step: the left operand's shared values and the
// right table's, pair by pair, hashed and compared alike.
std::pair<Key, Key> stepkeys(const Store& store, const Join& join, const Relation& left, const Rows& right) {
  std::vector<KeyColumn> leftcolumns;
  std::vector<KeyColumn> rightcolumns;
  for (std::size_t p = 0; p < join.columns.left.size(); ++p) {
    const Column& c = left.cols[join.columns.left[p]];
    leftcolumns.push_back({&left.rowsof(store, c.operand), c.operand, c.col});
    rightcolumns.push_back({&right, 0, static_cast<std::uint32_t>(join.columns.right[p])});
  }
  const bool whole = Key::consecutive(leftcolumns) && Key::consecutive(rightcolumns);
  return {Key(std::move(leftcolumns), whole), Key(std::move(rightcolumns), whole)};
}

// The right table's distinct rows indexed by `key` in `index`, built in
// `parts` parts: repeats are dropped while the index is built, unless a group
// grows too long for that or the table's distinct rows are known already.
void buildindex(const Store& store, Join& join, std::int64_t rightnumber, const Key& key, std::size_t parts,
                std::optional<RightIndex>& index) {
  const Rows& right = store.table(rightnumber).rows;
  if (!join.space->distinct[static_cast<std::size_t>(rightnumber)]) {
    index.emplace(right, key, join.space->hashes, parts);
    if (index->addall()) return;
    index.reset();
  }
  const Flat<std::uint32_t>& rows = distinctof(store, join, rightnumber);
  index.emplace(right, key, join.space->hashes, parts);
  index->add(rows);
}

// Finds, for a block of left rows, the group of right rows each joins. The
// memory a block needs is requested in phases, each for every row of the
// block before the next begins: the left keys' offsets, then their bytes;
// each key's slot; then the first candidate row of each and its bytes. Only
// then are keys compared, so that the block's memory is read in parallel
// rather than one miss after another.
class Probe {
 public:
  static constexpr std::size_t block = 64;
  static constexpr std::size_t nothing = SIZE_MAX;

  // Probes with left rows `tuples` of `width` row numbers each.
  Probe(const std::uint32_t* tuples, std::size_t width, const Key& leftkey, const RightIndex& index,
        const Key& rightkey)
      : left_(tuples), width_(width), leftkey_(leftkey), index_(index), table_(index.table()), rightkey_(rightkey) {}

  // Finds the groups of left rows first .. first+m-1, m at most `block`.
  void find(std::size_t first, std::size_t m) {
    tuples_ = left_ + first * width_;
    for (int stage = 0; stage < 2; ++stage)
      for (std::size_t j = 0; j < m; ++j) leftkey_.prefetch(tuple(j), stage);
    for (std::size_t j = 0; j < m; ++j) {
      hashes_[j] = leftkey_.hash(tuple(j));
      table_.prefetch(hashes_[j]);
    }
    for (std::size_t j = 0; j < m; ++j) groups_[j] = candidate(j);
    for (std::size_t j = 0; j < m; ++j)
      if (groups_[j] != nothing) {
        const std::uint32_t head = table_[groups_[j]].entry - 1;
        rightkey_.prefetch(&head, 1);
      }
    for (std::size_t j = 0; j < m; ++j)
      if (groups_[j] != nothing) groups_[j] = match(j, groups_[j]);
  }
  const std::uint32_t* tuple(std::size_t j) const { return tuples_ + j * width_; }
  // The slot of the group left row j of the block joins, or `nothing`.
  std::size_t group(std::size_t j) const { return groups_[j]; }

 private:
  // The first slot with j's tag, its row's offsets and chain requested.
  std::size_t candidate(std::size_t j) {
    const std::uint32_t tag = tagof(hashes_[j]);
    for (std::size_t s = table_.home(hashes_[j]); table_[s].entry != 0; s = table_.after(s))
      if (sametag(table_[s], tag)) {
        const std::uint32_t head = table_[s].entry - 1;
        rightkey_.prefetch(&head, 0);
        if (table_[s].tag & tagflag) index_.prefetchnext(head);
        return s;
      }
    return nothing;
  }
  // From `slot` on, the slot whose group's key equals j's, or `nothing`.
  std::size_t match(std::size_t j, std::size_t slot) const {
    const std::uint32_t tag = tagof(hashes_[j]);
    for (std::size_t s = slot; table_[s].entry != 0; s = table_.after(s)) {
      const std::uint32_t head = table_[s].entry - 1;
      if (sametag(table_[s], tag) && samekey(leftkey_, tuple(j), rightkey_, &head)) return s;
    }
    return nothing;
  }

  const std::uint32_t* const left_;  // the left rows' tuples
  const std::size_t width_;          // of a left tuple
  const Key& leftkey_;
  const RightIndex& index_;
  const HashTable& table_;
  const Key& rightkey_;
  const std::uint32_t* tuples_ = nullptr;  // the block's first left row
  std::uint64_t hashes_[block];
  std::size_t groups_[block];
};

// Rows of left and right that agree on every shared pair, left row major,
// right row minor. The left rows are joined in batches (all in one without a
// sink; with one, until it wants no more), and a batch in consecutive pieces, each by a thread of its own into
// rows of its own, which then follow one another.
void naturaljoin(const Store& store, Join& join, const Relation& left, std::int64_t rightnumber, bool contributes,
                 const Tuning& tuning, Relation& work, RowSink* sink) {
  const Rows& right = store.table(rightnumber).rows;
  if (right.count() == 0 || left.count() == 0) return;
  const std::size_t threads =
      left.count() + right.count() >= tuning.parallelfrom ? std::max<std::size_t>(tuning.threads, 1) : 1;
  std::size_t parts = 1;  // of the index: a power of two, at most four
  while (parts * 2 <= std::min<std::size_t>(threads, 4)) parts *= 2;
  const std::pair<Key, Key> keys = stepkeys(store, join, left, right);
  const Key& leftkey = keys.first;
  const Key& rightkey = keys.second;
  std::optional<RightIndex> index;
  buildindex(store, join, rightnumber, rightkey, parts, index);
  LeftRepeats repeats(left.distinct ? nullptr : &left.rowsof(store, 0), index->table().size(), threads);
  struct alignas(64) Piece {  // a piece's rows, on cache lines of its own
    Flat<std::uint32_t> rows;
  };
  std::vector<Piece> pieces(threads);
  const std::size_t width = left.width();
  // With a sink, a batch is of left rows, and how many rows each makes is
  // known only once it is joined: the first batch has Tuning::batchrows
  // left rows, and each next one is sized from what the last made, so that
  // a batch makes about that many rows whatever the skew (and has at most
  // twice the last one's left rows); on one thread, a batch also ends early
  // once it has made twice that many. (A first batch of 1,024 left rows,
  // growing from there, cost the duplicates workload 14 %.)
  const std::size_t target = std::max<std::size_t>(tuning.batchrows, 1);
  std::size_t batch = sink ? target : left.count();
  Flat<std::uint32_t> numbers;  // a batch's row numbers, where the left rows are stored ones
  std::size_t rows = 0;
  for (std::size_t from = 0; from < left.count(); from += rows) {
    rows = std::min(batch, left.count() - from);
    std::size_t joined = rows;  // of them: on one thread, fewer where the batch ended early
    const std::uint32_t* const tuples = left.tuples(from, rows, numbers);
    inparallel(threads, [&](std::size_t piece) {
      Flat<std::uint32_t>& out = piece == 0 ? work.rowids : pieces[piece].rows;
      out.clear();
      Probe probe(tuples, width, leftkey, *index, rightkey);
      const std::size_t end = rows * (piece + 1) / threads;
      for (std::size_t first = rows * piece / threads; first < end; first += Probe::block) {
        const std::size_t m = std::min(Probe::block, end - first);
        probe.find(first, m);
        const std::size_t before = out.size();
        for (std::size_t j = 0; j < m; ++j) {
          const std::size_t slot = probe.group(j);
          if (slot == Probe::nothing || !repeats.joins(piece, slot, probe.tuple(j)[0])) continue;
          const bool several = (index->table()[slot].tag & tagflag) != 0;
          for (std::uint32_t row = index->table()[slot].entry - 1; row != endofchain;
               row = several ? index->next(row) : endofchain) {
            out.append(probe.tuple(j), width);
            if (contributes) out.push_back(row);
          }
        }
        if (join.meter) {
          join.meter->add(m);
          join.meter->made((out.size() - before) / work.width());
        }
        if (sink && threads == 1 && out.size() / work.width() >= 2 * target) {
          joined = first + m;
          break;
        }
      }
    });
    rows = joined;
    for (std::size_t piece = 1; piece < threads; ++piece)
      work.rowids.append(pieces[piece].rows.data(), pieces[piece].rows.size());
    repeats.finish(work.rowids, work.width());
    const std::size_t made = work.rowids.size() / std::max<std::size_t>(work.width(), 1);
    if (!handon(sink, work)) return;
    if (sink) batch = std::clamp<std::size_t>(made == 0 ? 2 * rows : rows * target / made, 1, 2 * rows);
  }
}

}  // namespace

StepColumns stepcolumns(const std::vector<std::string_view>& left, const std::vector<std::string_view>& right) {
  StepColumns columns;
  std::unordered_map<std::string_view, std::vector<std::size_t>> positions;
  for (std::size_t b = 0; b < right.size(); ++b) positions[right[b]].push_back(b);
  std::vector<bool> paired(right.size(), false);
  for (std::size_t a = 0; a < left.size(); ++a) {
    const auto found = positions.find(left[a]);
    if (found == positions.end()) continue;
    for (const std::size_t b : found->second) {
      columns.left.push_back(a);
      columns.right.push_back(b);
      paired[b] = true;
    }
  }
  for (std::size_t b = 0; b < right.size(); ++b)
    if (!paired[b]) columns.added.push_back(b);
  return columns;
}

StepColumns stepcolumns(const std::vector<Attribute>& left, const std::vector<Attribute>& right) {
  return stepcolumns(textsof(left.size(), [&](std::size_t a) { return std::string_view(left[a].text); }),
                     textsof(right.size(), [&](std::size_t b) { return std::string_view(right[b].text); }));
}

std::vector<Attribute> joinedattrs(const std::vector<Attribute>& left, const std::vector<Attribute>& right) {
  std::vector<Attribute> attrs = left;
  for (const std::size_t b : stepcolumns(left, right).added) attrs.push_back(right[b]);
  return attrs;
}

void startresult(const Store& store, Join& join) {
  assert(!join.joinorder.empty());
  const std::int64_t first = join.joinorder.front();
  const Table& table = store.table(first);
  requirerownumbers(table.rows.count());
  Relation& result = join.result;
  result = Relation{};
  result.operands = {first};
  for (std::size_t c = 0; c < table.attrs.size(); ++c) result.cols.push_back({0, static_cast<std::uint32_t>(c)});
  result.stored = table.rows.count();
  join.columns = StepColumns{};
  join.space->distinct.assign(store.tables.size(), std::nullopt);
}

// A step removes no repeat of its own: it makes none (join.h, "Order and
// repeats"). It reads the distinct rows of the right table; the running
// result is distinct after any step, and before the first its repeats are
// passed over (at once for a product, from the first group found twice for
// a natural join).
void joinstep(const Store& store, Join& join, std::size_t s, const Tuning& tuning, RowSink* sink) {
  assert(s >= 1 && s < join.joinorder.size());
  if (debug_mode) {
    traceout(std::to_string(s));
    traceout(". ITERACIO : ");
  }
  const std::int64_t rightnumber = join.joinorder[s];
  const Table& right = store.table(rightnumber);
  Relation& left = join.result;
  join.columns = columnsof(store, join, right);
  const bool natural = join.columns.natural();
  if (!left.distinct && !natural) {  // a stored table as it was read: one operand, all its columns
    left.rowids = distinctof(store, join, left.operands.front());
    left.stored.reset();
    left.distinct = true;
  }
  if (debug_mode) traceout(natural ? "(join)\n" : "(direktszorzas)\n");

  Relation& work = join.work;
  work = Relation{};
  work.operands = left.operands;
  work.cols = left.cols;
  const auto operand = static_cast<std::uint32_t>(left.operands.size());
  for (const std::size_t b : join.columns.added) work.cols.push_back({operand, static_cast<std::uint32_t>(b)});
  const bool contributes = work.cols.size() > left.cols.size();
  if (contributes) work.operands.push_back(rightnumber);
  if (sink) sink->begin(work);

  if (natural)
    naturaljoin(store, join, left, rightnumber, contributes, tuning, work, sink);
  else
    product(left, distinctof(store, join, rightnumber), work, join.meter, sink,
            std::max<std::size_t>(tuning.batchrows, 1));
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
