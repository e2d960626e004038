// The step loop: steps joined in memory on row numbers, and steps that
// spill (sizing, partitioning, the pairs of parts joined by the engine's
// step, and the merge of what they make).
#include "spill/spilljoin.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/memorypolicy.h"
#include "base/threads.h"
#include "engine/join.h"
#include "engine/relation.h"
#include "engine/trace.h"
#include "spill/merge.h"
#include "spill/partition.h"
#include "spill/source.h"

namespace natjoin {

namespace {

// Seeds of their own, so that parts do not follow the hash table's slots,
// nor blocks the parts.
constexpr std::uint64_t keyseed = 0x6a09e667f3bcc909ULL;    // parts: the shared values
constexpr std::uint64_t blockseed = 0xbb67ae8584caa73bULL;  // blocks: whole rows
using memorypolicy::deepest;

// A step's left operand: the rows it reads, in their order.
struct Operand {
  std::vector<Attribute> attrs;
  Source source;
  std::shared_ptr<TempFile> file;  // what its segments lie in, when it made them
  bool distinct = false;           // no two rows are equal
};

// The pairs of shared attributes (equal texts), by left column, then right
// column, as the engine pairs them.
void common(const std::vector<Attribute>& left, const std::vector<Attribute>& right, std::vector<std::size_t>& lcols,
            std::vector<std::size_t>& rcols) {
  const auto texts = [](const std::vector<Attribute>& attrs) {
    std::vector<std::string_view> texts;
    for (const Attribute& a : attrs) texts.push_back(a.text);
    return texts;
  };
  std::vector<std::int64_t> left64;
  std::vector<std::int64_t> right64;
  sharedpairs(texts(left), texts(right), left64, right64);
  lcols.assign(left64.begin(), left64.end());
  rcols.assign(right64.begin(), right64.end());
}

// The attributes of a relation's columns.
std::vector<Attribute> attrsof(const Relation& shape, const Store& store) {
  std::vector<Attribute> attrs;
  for (std::size_t a = 0; a < shape.cols.size(); ++a) attrs.push_back(shape.attribute(store, a));
  return attrs;
}

// Appends the values of a relation's row, whose row numbers are `tuple`,
// each followed by a comma.
void appendcells(std::string& text, const std::vector<Span>& spans, const std::uint32_t* tuple) {
  for (const Span& span : spans) text.append(span.rows->cells(tuple[span.operand], span.col, span.count));
}

// The attributes of a step's rows: the left operand's, then the right's
// that pair with none of them.
std::vector<Attribute> joined(const std::vector<Attribute>& left, const std::vector<Attribute>& right) {
  std::vector<std::size_t> lcols;
  std::vector<std::size_t> rcols;
  common(left, right, lcols, rcols);
  std::vector<Attribute> attrs = left;
  for (std::size_t b = 0; b < right.size(); ++b)
    if (std::find(rcols.begin(), rcols.end(), b) == rcols.end()) attrs.push_back(right[b]);
  return attrs;
}

// Hands the rows a step on two held parts makes to a RowOut, each with the
// places its left and right rows had before they were held.
class PairSink final : public RowSink {
 public:
  PairSink(const Store& store, const std::vector<std::uint64_t>& lplaces, const std::vector<std::uint64_t>& rplaces,
           RowOut& out)
      : store_(store), lplaces_(lplaces), rplaces_(rplaces), out_(out) {}

  void begin(const Relation& shape) override { spans_ = spans(shape, store_); }
  bool take(Relation& rows) override {
    const std::size_t width = rows.width();
    for (std::size_t r = 0; r < rows.count(); ++r) {
      const std::uint32_t* const tuple = rows.rowids.data() + r * width;
      text_.clear();
      appendcells(text_, spans_, tuple);
      out_.row(lplaces_[tuple[0]], width > 1 ? rplaces_[tuple[1]] : 0, text_);
    }
    return true;
  }

 private:
  const Store& store_;
  const std::vector<std::uint64_t>& lplaces_;
  const std::vector<std::uint64_t>& rplaces_;
  RowOut& out_;
  std::vector<Span> spans_;
  std::string text_;  // the row being handed on
};

// Appends a row from its cells, which hold `rows.width()` values.
void addcells(Rows& rows, std::string_view cells) {
  RowAppender row(rows, cells.size());
  char* const first = row.first();
  std::memcpy(first, cells.data(), cells.size());
  std::size_t values = 0;
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (first[i] == ',') row.endvalue(values++, first + i + 1);
  row.finish(values, first + cells.size());
}

// Makes `table` hold the rows of `source`, and `places` their places.
void hold(const Source& source, const std::vector<Attribute>& attrs, Table& table, std::vector<std::uint64_t>& places) {
  table.attrs = attrs;
  table.rows.clear(attrs.size());
  places.clear();
  eachrow(source, [&](std::uint64_t place, std::string_view cells) {
    addcells(table.rows, cells);
    places.push_back(place);
  });
}

// A step's rows as records of a file: the next step's left operand, ranked
// in the order they come.
class StepOut final : public RowOut {
 public:
  StepOut(const TempDirectory& directory, std::size_t buffer)
      : file_(std::make_shared<TempFile>(directory, buffer)), writer_(*file_) {}
  void row(std::uint64_t, std::uint64_t, std::string_view cells) override { writer_.put(rank_++, 0, cells); }
  Operand finish(std::vector<Attribute> attrs) {
    Operand next{std::move(attrs), {nullptr, {writer_.finish()}}, file_, true};
    file_->release();
    return next;
  }

 private:
  std::shared_ptr<TempFile> file_;
  RecordWriter writer_;
  std::uint64_t rank_ = 0;
};

// Joins the two tables of `held`, left then right, whose rows had the places
// `lplaces` and `rplaces`, as the engine's step does, handing each row on
// with its places; `distinct`: the left rows repeat none of each other.
void joinpair(const Store& held, Join& join, const std::vector<std::uint64_t>& lplaces,
              const std::vector<std::uint64_t>& rplaces, bool distinct, const Tuning& tuning, RowOut& out) {
  if (lplaces.empty() || rplaces.empty()) return;
  join.joinorder = {0, 1};
  startresult(held, join);
  join.result.distinct = distinct;
  PairSink sink(held, lplaces, rplaces, out);
  joinstep(held, join, 1, tuning, &sink);
}

// A step whose left rows are the rows of the step before, as they come, in
// their order and with no repeat among them, and whose right operand is a
// table held whole and small: the left rows are gathered into chunks, each
// joined in memory with the table, so that no file holds them. A chunk's
// rows come out in order, and chunks are in order, and a row of one chunk
// repeats none of another's (each holds its left row's values): so the rows
// are the step's, in its order. Chunks share a quarter of the room, and
// take at least 4 KB (each is a join of its own, with its index and
// threads).
class ChunkStep final : public RowOut {
 public:
  // `right` is the table, taken over (no later step reads it).
  ChunkStep(std::vector<Attribute> lattrs, Table right, bool natural, std::uint64_t chunk, const Tuning& tuning,
            RowOut& out)
      : natural_(natural), chunk_(chunk), tuning_(tuning), out_(out) {
    held_.tables.resize(2);
    held_.tables[0].attrs = std::move(lattrs);
    held_.tables[0].rows.clear(held_.tables[0].attrs.size());
    held_.tables[1] = std::move(right);
    for (std::size_t r = 0; r < held_.tables[1].rows.count(); ++r) rplaces_.push_back(r);
  }
  void row(std::uint64_t, std::uint64_t, std::string_view cells) override {
    addcells(held_.tables[0].rows, cells);
    lplaces_.push_back(rank_++);
    if (memorypolicy::heldcost(held_.tables[0].rows.bytes(), lplaces_.size()) >= chunk_) flush();
  }
  // Joins the rows gathered since the last chunk.
  void flush() {
    Join join;
    joinpair(held_, join, lplaces_, rplaces_, natural_, tuning_, out_);
    held_.tables[0].rows.clear(held_.tables[0].attrs.size());
    lplaces_.clear();
  }

 private:
  Store held_;  // the chunk, then the right table
  std::vector<std::uint64_t> lplaces_;
  std::vector<std::uint64_t> rplaces_;
  bool natural_;
  std::uint64_t chunk_;  // the cost from which a chunk is joined
  std::uint64_t rank_ = 0;
  const Tuning& tuning_;
  RowOut& out_;
};

// Hands the rows of `rows` to `out` as texts, through their `spans`.
void handrows(const Relation& rows, const std::vector<Span>& spans, RowOut& out) {
  std::string text;
  const std::size_t width = rows.width();
  for (std::size_t r = 0; r < rows.count(); ++r) {
    text.clear();
    appendcells(text, spans, rows.rowids.data() + r * width);
    out.row(0, 0, text);
  }
}

// The rows of a step joined on row numbers, which the next step reads:
// kept as row numbers while `fits` says they may be held; from then on
// handed, the kept ones first, as texts in their order to what `overflow`
// gives when first called.
class KeptRows final : public RowSink {
 public:
  KeptRows(const Store& store, std::function<bool(std::uint64_t)> fits,
           std::function<RowOut&(std::vector<Attribute>)> overflow)
      : store_(store), fits_(std::move(fits)), overflow_(std::move(overflow)) {}

  void begin(const Relation& shape) override {
    kept_.operands = shape.operands;
    kept_.cols = shape.cols;
    spans_ = spans(shape, store_);
  }
  bool take(Relation& rows) override {
    if (to_) {
      handrows(rows, spans_, *to_);
      return true;
    }
    // Asked before they are taken, with the eighth an array grows by.
    const std::uint64_t bytes = (kept_.rowids.size() + rows.rowids.size()) * sizeof(std::uint32_t);
    if (fits_(bytes + bytes / 8)) {
      if (kept_.rowids.empty())
        kept_.rowids = std::move(rows.rowids);  // most steps make one batch
      else
        kept_.rowids.append(rows.rowids.data(), rows.rowids.size());
      return true;
    }
    to_ = &overflow_(attrsof(kept_, store_));
    handrows(kept_, spans_, *to_);
    kept_.rowids = Flat<std::uint32_t>{};
    handrows(rows, spans_, *to_);
    return true;
  }
  // Their row numbers, when all are held; else none.
  std::optional<Flat<std::uint32_t>> tuples() {
    if (to_) return std::nullopt;
    return std::move(kept_.rowids);
  }

 private:
  const Store& store_;
  std::function<bool(std::uint64_t)> fits_;
  std::function<RowOut&(std::vector<Attribute>)> overflow_;
  Relation kept_;  // the rows while they are held, and their shape
  std::vector<Span> spans_;
  RowOut* to_ = nullptr;  // where they go once they are not held
};

// The last step's rows, to the result.
class FinalOut final : public RowOut {
 public:
  explicit FinalOut(ResultWriter& writer) : writer_(writer) {}
  void row(std::uint64_t, std::uint64_t, std::string_view cells) override { writer_.row(cells); }

 private:
  ResultWriter& writer_;
};

// What one join of pairs of parts holds and writes, kept from pair to pair
// so that its memory is taken once. Where two run side by side, each joins
// its pairs on one thread, into runs of its own file.
struct Lane {
  // `file` takes its runs (none: its one pair's rows go elsewhere).
  // `alone`: no other lane runs beside it, and it may use the run's threads.
  Lane(std::shared_ptr<TempFile> file, std::uint64_t share, const Tuning& tuning, bool alone)
      : file(std::move(file)), share(share), tuning(tuning) {
    if (this->file) runs.emplace(*this->file);
    if (!alone) this->tuning.threads = 1;
  }
  // Gives back what it holds for its pairs.
  void release() {
    pair = Store{};
    join = Join{};
    std::vector<std::uint64_t>().swap(lplaces);
    std::vector<std::uint64_t>().swap(rplaces);
  }

  Store pair;                          // the pair being joined
  Join join;                           // and the engine's working space
  std::vector<std::uint64_t> lplaces;  // the places of its left rows
  std::vector<std::uint64_t> rplaces;  // and of its right rows
  std::shared_ptr<TempFile> file;      // the runs it writes
  std::optional<RunOut> runs;
  std::vector<Segment> made;  // and the segments they take
  std::uint64_t share;        // what a pair may hold
  Tuning tuning;              // the run's, on one thread unless the lane is alone
};

// The loop over a query's steps. The left operand is held, as the running
// result of `main_` (row numbers into the tables), while each step can be
// joined so; from the first that cannot on, it is a file's records (or the
// rows of the step before, in chunks).
class StepLoop {
 public:
  StepLoop(HeldTables& tables, const Tuning& tuning, const TempDirectory& directory, ResultWriter& out, Meter* meter)
      : tables_(tables), tuning_(tuning), directory_(directory), out_(out), meter_(meter) {}

  void join(const std::vector<std::int64_t>& joinorder);

 private:
  // The rows of table t.
  Source sourceof(std::int64_t t) const {
    Source source;
    const Rows& rows = tables_.store.table(t).rows;
    if (rows.count() > 0) source.memory = &rows;
    const Segment& overflow = tables_.overflow[static_cast<std::size_t>(t)];
    if (overflow.rows > 0) source.segments.push_back(overflow);
    return source;
  }
  // Where the rows of a step go: through the steps after it whose right
  // tables are held whole and small, their left rows flowing in chunks, to
  // the result or to a file for the step after them.
  struct Flow {
    std::size_t last = 0;          // the last step they pass through
    std::vector<Attribute> attrs;  // of that step's rows
    std::optional<FinalOut> final;
    std::optional<StepOut> next;
    std::vector<std::unique_ptr<ChunkStep>> chain;  // the steps after the first to last, the first first
    RowOut* in = nullptr;                           // where the first step's rows go
  };
  std::unique_ptr<Flow> flowafter(std::size_t s, std::vector<Attribute> attrs);
  std::optional<Operand> endflow(Flow& flow);

  bool onepart(std::size_t s);
  std::size_t joinonepart(std::size_t s, std::optional<Operand>& left);
  Operand unhold(std::size_t s);
  std::size_t spillsteps(Operand& left, std::size_t s);
  void step(Operand& left, std::int64_t right, std::size_t s, RowOut& out);
  void holdpair(Lane& lane, const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                const Source& rsource, bool natural, RowOut& out) const;
  void joinparts(Lane& lane, const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                 const Source& rsource, bool natural, int depth) const;
  // Blocks of about half of a lane's `share` each for the rows of `source`,
  // at most one a row and maxblocks() in all.
  static std::size_t blocksfor(const Source& source, std::uint64_t share) {
    const std::uint64_t half = std::max<std::uint64_t>(share / 2, 1);
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({(source.cost() + half - 1) / half, source.rows(), memorypolicy::maxblocks()}));
  }
  // The write buffer of each of `parts` files made at once.
  std::size_t bufferfor(std::size_t parts) const { return memorypolicy::partbuffer(room_, parts); }
  // Gives back the tables no step from s on reads.
  void releasebefore(std::size_t s);
  // Whether table t may be the right operand of step s, whose left rows
  // would then flow in chunks: held whole, read by no other step (the
  // chunks take it over), and taking at most a quarter of the room.
  bool chainable(std::int64_t t, std::size_t s) const;

  // Runs work(0) for the left side and work(1) for the right, each on a
  // thread of its own where `tuning` has two: each side writes only its
  // own, and they read files that are no longer written.
  template <class Work>
  static void bothsides(const Tuning& tuning, const Work& work) {
    if (tuning.threads > 1) {
      inparallel(2, work);
    } else {
      work(0);
      work(1);
    }
  }
  // What a step may hold at once.
  void measureroom() { room_ = memorypolicy::stepshare(memorypolicy::room(tuning_)); }
  // Whether a step joined on row numbers may hold `bytes` besides its
  // operands: within its share of the room, found only when `sofar`, what
  // may be held before it is found, is passed.
  bool fits(std::uint64_t bytes, std::uint64_t sofar) {
    if (room_ == 0 && bytes <= sofar) return true;
    if (room_ == 0) measureroom();
    return bytes <= room_;
  }

  HeldTables& tables_;
  std::vector<std::int64_t> joinorder_;
  std::size_t steps_ = 0;
  Join main_;               // the steps on row numbers, while the left operand is held
  std::uint64_t room_ = 0;  // what the step may hold at once; 0: not yet found
  const Tuning& tuning_;
  const TempDirectory& directory_;
  ResultWriter& out_;
  Meter* meter_;
  std::vector<std::size_t> lastuse_;   // per table, the last step that reads it
  std::vector<std::size_t> firstuse_;  // and the first
};

// Whether step s may be joined on row numbers, its left operand held: its
// right table is held whole, and the step's index fits beside them (traces
// need every step so).
bool StepLoop::onepart(std::size_t s) {
  const std::int64_t right = joinorder_[s];
  if (tables_.overflow[static_cast<std::size_t>(right)].rows > 0) return false;
  room_ = 0;
  return tracing() || fits(memorypolicy::stepcost(main_.result.count(), tables_.store.table(right).rows.count()),
                           memorypolicy::stepshare(memorypolicy::roomsofar(tuning_)));
}

// Joins step s on row numbers; returns the step after it. The last step's
// rows go to the result as they are made (unless traced: traces show the
// whole result); an earlier step's are the next step's left operand, held
// while they fit, else flowing on from there, and `left` is set when they
// go on from a file.
std::size_t StepLoop::joinonepart(std::size_t s, std::optional<Operand>& left) {
  if (meter_)
    meter_->begin(Meter::Phase::joining, main_.result.count(), static_cast<std::uint32_t>(s),
                  static_cast<std::uint32_t>(steps_));
  main_.meter = meter_;
  const Store& store = tables_.store;
  if (tracing()) {
    joinstep(store, main_, s, tuning_);
    promoteresult(store, main_);
    if (s == steps_) {
      if (meter_) meter_->begin(Meter::Phase::writing, main_.result.count());
      out_.all(main_.result);
      out_.end();
    }
    return s + 1;
  }
  if (s == steps_) {
    joinstep(store, main_, s, tuning_, &out_);
    out_.end();
    return s + 1;
  }
  const std::uint64_t cost = memorypolicy::stepcost(main_.result.count(), 0);
  std::unique_ptr<Flow> flow;
  KeptRows kept(
      store, [this, cost](std::uint64_t bytes) { return fits(cost + bytes, memorypolicy::keptunasked(tuning_)); },
      [this, s, &flow](std::vector<Attribute> attrs) -> RowOut& {
        flow = flowafter(s, std::move(attrs));
        return *flow->in;
      });
  joinstep(store, main_, s, tuning_, &kept);
  if (std::optional<Flat<std::uint32_t>> tuples = kept.tuples()) {
    main_.work.rowids = std::move(*tuples);
    promoteresult(store, main_);
    return s + 1;
  }
  main_ = Join{};
  left = endflow(*flow);
  return flow->last + 1;
}

// The held left operand of step s as one that spills: a table's rows as
// they are stored (before the first step), else the rows written to a
// file, after which the tables no step from s on reads are given back.
Operand StepLoop::unhold(std::size_t s) {
  const Relation& result = main_.result;
  if (result.stored) {
    const std::int64_t first = joinorder_.front();
    return {tables_.store.table(first).attrs, sourceof(first), nullptr, false};
  }
  StepOut file(directory_, memorypolicy::tempbuffer(memorypolicy::room(tuning_)));
  handrows(result, spans(result, tables_.store), file);
  Operand left = file.finish(attrsof(result, tables_.store));
  main_ = Join{};
  releasebefore(s);
  return left;
}

// Joins two held parts as the engine's step does, handing each row on with
// its places; the lane holds them, both sides at once where it is alone.
void StepLoop::holdpair(Lane& lane, const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                        const Source& rsource, bool natural, RowOut& out) const {
  lane.pair.tables.resize(2);
  const auto side = [&](std::size_t side) {
    if (side == 0)
      hold(lsource, left.attrs, lane.pair.tables[0], lane.lplaces);
    else
      hold(rsource, rattrs, lane.pair.tables[1], lane.rplaces);
  };
  bothsides(lane.tuning, side);
  // A product reads its left rows as a stored table's.
  joinpair(lane.pair, lane.join, lane.lplaces, lane.rplaces, left.distinct && natural, lane.tuning, out);
}

// Joins a left and a right part into the lane's runs, one per pair held:
// the parts themselves when they fit together in its share, else blocks of
// each by whole rows.
void StepLoop::joinparts(Lane& lane, const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                         const Source& rsource, bool natural, int depth) const {
  if (lsource.rows() == 0 || rsource.rows() == 0) return;
  const std::uint64_t lcost = lsource.cost();
  const std::uint64_t rcost = rsource.cost();
  if (lcost + rcost <= lane.share || depth == deepest) {
    holdpair(lane, left, lsource, rattrs, rsource, natural, *lane.runs);
    lane.made.push_back(lane.runs->finish());
    return;
  }
  // A side whose rows are all equal is its first row: splitting cannot
  // shrink it, and its other rows make only repeats.
  for (const auto& [source, other, isleft] : {std::tuple{&lsource, &rsource, true}, {&rsource, &lsource, false}}) {
    if (source->firstonly || source->rows() < 2 || !allequal(*source)) continue;
    Source first = *source;
    first.firstonly = true;
    return isleft ? joinparts(lane, left, first, rattrs, *other, natural, depth)
                  : joinparts(lane, left, *other, rattrs, first, natural, depth);
  }
  std::size_t a = blocksfor(lsource, lane.share);
  std::size_t b = blocksfor(rsource, lane.share);
  if (a * b == 1) {  // together too large, each small enough: the larger in two
    if (lsource.rows() > 1 && (lcost >= rcost || rsource.rows() == 1))
      a = 2;
    else if (rsource.rows() > 1)
      b = 2;
    else
      return joinparts(lane, left, lsource, rattrs, rsource, natural, deepest);
  }
  const auto blocks = [&](const Source& source, std::size_t n, std::uint64_t seed) {
    if (n == 1) return std::vector<Part>{Part{nullptr, source}};
    return partition(source, {}, seed, n, bufferfor(n), directory_, nullptr);
  };
  const std::uint64_t seed = blockseed + 2 * static_cast<std::uint64_t>(depth);
  const std::vector<Part> lblocks = blocks(lsource, a, seed);
  const std::vector<Part> rblocks = blocks(rsource, b, seed + 1);
  for (const Part& l : lblocks)
    for (const Part& r : rblocks) joinparts(lane, left, l.source, rattrs, r.source, natural, depth + 1);
}

void StepLoop::releasebefore(std::size_t s) {
  for (std::size_t t = 0; t < lastuse_.size(); ++t)
    if (lastuse_[t] < s) tables_.store.tables[t].rows = Rows{};
}

// Step s: joins `left` with table `right` into `out`. The left
// operand's files are given back once partitioned, and so are the tables no
// later step reads.
void StepLoop::step(Operand& left, std::int64_t right, std::size_t s, RowOut& out) {
  const std::vector<Attribute>& rattrs = tables_.store.table(right).attrs;
  const Source rsource = sourceof(right);
  std::vector<std::size_t> lcols;
  std::vector<std::size_t> rcols;
  common(left.attrs, rattrs, lcols, rcols);
  const bool natural = !lcols.empty();

  const std::uint64_t lcost = left.source.cost();
  const std::uint64_t rcost = rsource.cost();
  // What the tables given back after partitioning hold is room for the
  // parts (the budget's room grows by it; Tuning::memory's does not).
  std::uint64_t released = 0;
  for (std::size_t t = 0; t < lastuse_.size(); ++t)
    if (lastuse_[t] == s && tuning_.memory == 0) released += tables_.store.tables[t].rows.bytes();
  measureroom();
  const auto stepno = static_cast<std::uint32_t>(s);
  const auto stepcount = static_cast<std::uint32_t>(steps_);
  const std::size_t buffer = memorypolicy::tempbuffer(room_);
  if (lcost + rcost <= room_) {  // as the in-memory step, its left rows counted
    if (meter_) meter_->begin(Meter::Phase::joining, left.source.rows(), stepno, stepcount);
    Lane lane(nullptr, room_, tuning_, true);
    lane.join.meter = meter_;
    holdpair(lane, left, left.source, rattrs, rsource, natural, out);
    return;
  }
  std::vector<std::unique_ptr<Lane>> lanes;
  if (natural) {
    // Where the run has two threads, two lanes join pairs side by side,
    // each on one thread: a pair's own rows are made on one thread and
    // written to its runs as they are made, so neither thread waits for the
    // other. Each lane's pairs take half the room then.
    const std::size_t lanecount = tuning_.threads > 1 ? 2 : 1;
    const std::uint64_t half = (room_ + released) / 2 / lanecount;
    const auto parts = static_cast<std::size_t>(
        std::clamp<std::uint64_t>((lcost + rcost + half - 1) / half, 2, memorypolicy::maxparts()));
    if (meter_) meter_->begin(Meter::Phase::partitioning, left.source.rows() + rsource.rows(), stepno, stepcount);
    std::vector<Part> lparts;
    std::vector<Part> rparts;
    bothsides(tuning_, [&](std::size_t side) {
      if (side == 0)
        lparts = partition(left.source, lcols, keyseed, parts, bufferfor(parts), directory_, meter_);
      else
        rparts = partition(rsource, rcols, keyseed, parts, bufferfor(parts), directory_, meter_);
    });
    left = Operand{left.attrs, {}, nullptr, left.distinct};  // its file is no longer needed
    releasebefore(s + 1);
    measureroom();
    if (meter_) meter_->begin(Meter::Phase::joiningparts, parts, stepno, stepcount);
    for (std::size_t l = 0; l < lanecount; ++l)
      lanes.push_back(std::make_unique<Lane>(std::make_shared<TempFile>(directory_, buffer), room_ / lanecount, tuning_,
                                             lanecount == 1));
    std::atomic<std::size_t> next{0};  // the next pair of parts a lane takes
    inparallel(lanecount, [&](std::size_t l) {
      for (std::size_t p = next++; p < parts; p = next++) {
        joinparts(*lanes[l], left, lparts[p].source, rattrs, rparts[p].source, true, 0);
        lparts[p] = Part{};
        rparts[p] = Part{};
        if (meter_) meter_->add(1);
      }
    });
  } else {
    if (meter_) meter_->begin(Meter::Phase::joiningparts, 1, stepno, stepcount);
    lanes.push_back(std::make_unique<Lane>(std::make_shared<TempFile>(directory_, buffer), room_, tuning_, true));
    joinparts(*lanes[0], left, left.source, rattrs, rsource, false, 0);
  }
  std::vector<Segment> made;
  for (const std::unique_ptr<Lane>& lane : lanes) {
    made.insert(made.end(), lane->made.begin(), lane->made.end());
    lane->file->release();
    // The memory kept for the pairs goes back before the merge.
    lane->release();
  }
  std::uint64_t rows = 0;
  for (const Segment& run : made) rows += run.rows;
  if (meter_) meter_->begin(Meter::Phase::merging, rows, stepno, stepcount);
  merge(std::move(made), memorypolicy::fanin(room_, readbuffer), *lanes[0]->file, out, meter_);
}

bool StepLoop::chainable(std::int64_t t, std::size_t s) const {
  const Table& table = tables_.store.table(t);
  const auto at = static_cast<std::size_t>(t);
  return tables_.overflow[at].rows == 0 && firstuse_[at] == s && lastuse_[at] == s &&
         memorypolicy::heldcost(table.rows.bytes(), table.rows.count()) <= room_ / 4;
}

void StepLoop::join(const std::vector<std::int64_t>& joinorder) {
  joinorder_ = joinorder;
  steps_ = joinorder.size() - 1;
  lastuse_.assign(tables_.store.tables.size(), SIZE_MAX);
  firstuse_.assign(tables_.store.tables.size(), SIZE_MAX);
  for (std::size_t s = 0; s < joinorder.size(); ++s) {  // the first table is read by the first step
    const auto t = static_cast<std::size_t>(joinorder[s]);
    lastuse_[t] = std::max<std::size_t>(s, 1);
    firstuse_[t] = std::min(firstuse_[t], std::max<std::size_t>(s, 1));
  }
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  const std::int64_t first = joinorder.front();
  if (steps_ == 0) {  // written as it stands, repeats and all
    const Source source = sourceof(first);
    if (meter_) meter_->begin(Meter::Phase::writing, source.rows());
    out_.head(tables_.store.table(first).attrs);
    eachrow(source, [&](std::uint64_t, std::string_view cells) {
      out_.row(cells);
      if (meter_) meter_->add(1);
    });
    out_.end();
    return;
  }
  main_.joinorder = joinorder;
  startresult(tables_.store, main_);
  std::optional<Operand> left;  // set once the left operand is no longer held
  if (tables_.overflow[static_cast<std::size_t>(first)].rows > 0)
    left = Operand{tables_.store.table(first).attrs, sourceof(first), nullptr, false};
  for (std::size_t s = 1; s <= steps_;) {
    if (!left && onepart(s)) {
      s = joinonepart(s, left);
      continue;
    }
    if (!left) left = unhold(s);
    s = spillsteps(*left, s);
  }
}

std::unique_ptr<StepLoop::Flow> StepLoop::flowafter(std::size_t s, std::vector<Attribute> attrs) {
  measureroom();
  auto flow = std::make_unique<Flow>();
  std::vector<std::vector<Attribute>> chained{std::move(attrs)};  // of each step's rows, from s on
  std::size_t last = s;
  while (last < steps_ && chainable(joinorder_[last + 1], last + 1)) {
    ++last;
    chained.push_back(joined(chained.back(), tables_.store.table(joinorder_[last]).attrs));
  }
  flow->last = last;
  RowOut* to = nullptr;
  if (last == steps_) {
    out_.head(chained.back());
    to = &flow->final.emplace(out_);
  } else {
    to = &flow->next.emplace(directory_, memorypolicy::tempbuffer(memorypolicy::room(tuning_)));
  }
  flow->chain.resize(last - s);
  for (std::size_t c = flow->chain.size(); c-- > 0;) {
    const std::int64_t right = joinorder_[s + 1 + c];
    const bool natural = chained[c + 1].size() < chained[c].size() + tables_.store.table(right).attrs.size();
    flow->chain[c] = std::make_unique<ChunkStep>(
        chained[c], std::move(tables_.store.tables[static_cast<std::size_t>(right)]), natural,
        std::max<std::uint64_t>(room_ / 4 / flow->chain.size(), 4 << 10), tuning_, *to);
    to = flow->chain[c].get();
  }
  flow->attrs = std::move(chained.back());
  flow->in = to;
  return flow;
}

// Ends a flow once its first step's rows are all in: the rows of its last
// step, when a later step reads them.
std::optional<Operand> StepLoop::endflow(Flow& flow) {
  for (const auto& chunked : flow.chain) chunked->flush();
  flow.chain.clear();
  releasebefore(flow.last + 1);
  if (flow.last == steps_) {
    out_.end();
    return std::nullopt;
  }
  return flow.next->finish(std::move(flow.attrs));
}

// Joins step s, which spills, and the steps its rows flow through; returns
// the step after them.
std::size_t StepLoop::spillsteps(Operand& left, std::size_t s) {
  const std::unique_ptr<Flow> flow = flowafter(s, joined(left.attrs, tables_.store.table(joinorder_[s]).attrs));
  step(left, joinorder_[s], s, *flow->in);
  if (std::optional<Operand> next = endflow(*flow)) left = std::move(*next);
  return flow->last + 1;
}

}  // namespace

void jointables(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
                const TempDirectory& directory, ResultWriter& out, Meter* meter) {
  StepLoop(tables, tuning, directory, out, meter).join(joinorder);
}

}  // namespace natjoin
