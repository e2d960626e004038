// The spilled join's step loop: sizing, partitioning, the pairs of parts
// joined by the engine's step, and the merge of what they make.
#include "spill/spilljoin.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>

#include "base/memorypolicy.h"
#include "engine/join.h"
#include "engine/relation.h"
#include "spill/merge.h"
#include "spill/operand.h"
#include "spill/partition.h"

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

// The pairs of shared attributes (equal texts), by left position, then
// right position, as the engine pairs them.
void common(const std::vector<Attribute>& left, const std::vector<Attribute>& right, std::vector<std::size_t>& lcols,
            std::vector<std::size_t>& rcols) {
  const auto texts = [](const std::vector<Attribute>& attrs) {
    std::vector<std::string_view> texts;
    for (const Attribute& a : attrs) texts.push_back(a.text);
    return texts;
  };
  std::vector<std::int64_t> lpos;
  std::vector<std::int64_t> rpos;
  sharedpairs(texts(left), texts(right), lpos, rpos);
  lcols.assign(lpos.begin(), lpos.end());
  rcols.assign(rpos.begin(), rpos.end());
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

  void begin(const Relation& shape) override {
    runs_.clear();
    for (const Column& c : shape.cols) {
      if (!runs_.empty() && runs_.back().operand == c.operand && runs_.back().col + runs_.back().count == c.col)
        ++runs_.back().count;
      else
        runs_.push_back({&shape.rowsof(store_, c.operand), c.operand, c.col, 1});
    }
  }
  bool take(const Relation& rows) override {
    const std::size_t width = rows.width();
    for (std::size_t r = 0; r < rows.count(); ++r) {
      const std::uint32_t* const tuple = rows.rowids.data() + r * width;
      text_.clear();
      for (const Run& run : runs_) text_.append(run.rows->cells(tuple[run.operand], run.col, run.count));
      out_.row(lplaces_[tuple[0]], width > 1 ? rplaces_[tuple[1]] : 0, text_);
    }
    return true;
  }

 private:
  struct Run {  // consecutive values of one operand
    const Rows* rows;
    std::size_t operand;
    std::size_t col;
    std::size_t count;
  };
  const Store& store_;
  const std::vector<std::uint64_t>& lplaces_;
  const std::vector<std::uint64_t>& rplaces_;
  RowOut& out_;
  std::vector<Run> runs_;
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

// The last step's rows, to the result.
class FinalOut final : public RowOut {
 public:
  explicit FinalOut(ResultSink& sink) : sink_(sink) {}
  void row(std::uint64_t, std::uint64_t, std::string_view cells) override { sink_.row(cells); }

 private:
  ResultSink& sink_;
};

class Steps {
 public:
  Steps(HeldTables& tables, const Tuning& tuning, const TempDirectory& directory, Meter* meter)
      : tables_(tables), tuning_(tuning), directory_(directory), meter_(meter) {}

  void run(const std::vector<std::int64_t>& joinorder, ResultSink& out);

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
  void step(Operand& left, std::int64_t right, std::size_t s, std::size_t steps, RowOut& out);
  void joinheld(const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs, const Source& rsource,
                bool natural, RowOut& out);
  void joinparts(const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                 const Source& rsource, bool natural, int depth, RunOut& runs, std::vector<Segment>& made);
  // Blocks of about half the room each for the rows of `source`, at most
  // one a row and maxblocks() in all.
  std::size_t blocksfor(const Source& source) const {
    const std::uint64_t half = room_ / 2;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({(source.cost() + half - 1) / half, source.rows(), memorypolicy::maxblocks()}));
  }
  // The write buffer of each of `parts` files made at once.
  std::size_t bufferfor(std::size_t parts) const { return memorypolicy::partbuffer(room_, parts); }
  void releaseafter(std::size_t s);
  // Whether table t may be the right operand of step s, whose left rows
  // would then flow in chunks: held whole, read by no other step (the
  // chunks take it over), and taking at most a quarter of the room.
  bool chainable(std::int64_t t, std::size_t s) const;

  // What the step may hold at once.
  void measureroom() { room_ = memorypolicy::stepshare(memorypolicy::room(tuning_)); }
  // Gives back the memory kept for the pairs.
  void releaseheld() {
    held_ = Store{};
    join_ = Join{};
    std::vector<std::uint64_t>().swap(lplaces_);
    std::vector<std::uint64_t>().swap(rplaces_);
  }

  HeldTables& tables_;
  std::uint64_t room_ = 2;
  // Kept from pair to pair, so that their memory is taken once.
  Store held_;                          // the pair being joined
  Join join_;                           // and the engine's working space
  std::vector<std::uint64_t> lplaces_;  // the places of its left rows
  std::vector<std::uint64_t> rplaces_;  // and of its right rows
  const Tuning& tuning_;
  const TempDirectory& directory_;
  Meter* meter_;
  std::vector<std::size_t> lastuse_;   // per table, the last step that reads it
  std::vector<std::size_t> firstuse_;  // and the first
};

// Joins two held parts as the engine's step does, handing each row on with
// its places.
void Steps::joinheld(const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                     const Source& rsource, bool natural, RowOut& out) {
  held_.tables.resize(2);
  hold(lsource, left.attrs, held_.tables[0], lplaces_);
  hold(rsource, rattrs, held_.tables[1], rplaces_);
  // A product reads its left rows as a stored table's.
  joinpair(held_, join_, lplaces_, rplaces_, left.distinct && natural, tuning_, out);
}

// Joins a left and a right part into runs, one per pair held: the parts
// themselves when they fit together, else blocks of each by whole rows.
void Steps::joinparts(const Operand& left, const Source& lsource, const std::vector<Attribute>& rattrs,
                      const Source& rsource, bool natural, int depth, RunOut& runs, std::vector<Segment>& made) {
  if (lsource.rows() == 0 || rsource.rows() == 0) return;
  const std::uint64_t lcost = lsource.cost();
  const std::uint64_t rcost = rsource.cost();
  if (lcost + rcost <= room_ || depth == deepest) {
    joinheld(left, lsource, rattrs, rsource, natural, runs);
    made.push_back(runs.finish());
    return;
  }
  // A side whose rows are all equal is its first row: splitting cannot
  // shrink it, and its other rows make only repeats.
  for (const auto& [source, other, isleft] : {std::tuple{&lsource, &rsource, true}, {&rsource, &lsource, false}}) {
    if (source->firstonly || source->rows() < 2 || !allequal(*source)) continue;
    Source first = *source;
    first.firstonly = true;
    return isleft ? joinparts(left, first, rattrs, *other, natural, depth, runs, made)
                  : joinparts(left, *other, rattrs, first, natural, depth, runs, made);
  }
  std::size_t a = blocksfor(lsource);
  std::size_t b = blocksfor(rsource);
  if (a * b == 1) {  // together too large, each small enough: the larger in two
    if (lsource.rows() > 1 && (lcost >= rcost || rsource.rows() == 1))
      a = 2;
    else if (rsource.rows() > 1)
      b = 2;
    else
      return joinparts(left, lsource, rattrs, rsource, natural, deepest, runs, made);
  }
  const auto blocks = [&](const Source& source, std::size_t n, std::uint64_t seed) {
    if (n == 1) return std::vector<Part>{Part{nullptr, source}};
    return partition(source, {}, seed, n, bufferfor(n), directory_, nullptr);
  };
  const std::uint64_t seed = blockseed + 2 * static_cast<std::uint64_t>(depth);
  const std::vector<Part> lblocks = blocks(lsource, a, seed);
  const std::vector<Part> rblocks = blocks(rsource, b, seed + 1);
  for (const Part& l : lblocks)
    for (const Part& r : rblocks) joinparts(left, l.source, rattrs, r.source, natural, depth + 1, runs, made);
}

void Steps::releaseafter(std::size_t s) {
  for (std::size_t t = 0; t < lastuse_.size(); ++t)
    if (lastuse_[t] == s) tables_.store.tables[t].rows = Rows{};
}

// Step s of `steps`: joins `left` with table `right` into `out`. The left
// operand's files are given back once partitioned, and so are the tables no
// later step reads.
void Steps::step(Operand& left, std::int64_t right, std::size_t s, std::size_t steps, RowOut& out) {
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
  const auto stepcount = static_cast<std::uint32_t>(steps);
  if (lcost + rcost <= room_) {  // as the in-memory step, its left rows counted
    if (meter_) meter_->begin(Meter::Phase::joining, left.source.rows(), stepno, stepcount);
    join_.meter = meter_;
    joinheld(left, left.source, rattrs, rsource, natural, out);
    releaseheld();
    return;
  }
  const auto runfile = std::make_shared<TempFile>(directory_, memorypolicy::tempbuffer(room_));
  RunOut runs(*runfile);
  std::vector<Segment> made;
  if (natural) {
    const std::uint64_t half = (room_ + released) / 2;
    const auto parts = static_cast<std::size_t>(
        std::clamp<std::uint64_t>((lcost + rcost + half - 1) / half, 2, memorypolicy::maxparts()));
    if (meter_) meter_->begin(Meter::Phase::partitioning, left.source.rows() + rsource.rows(), stepno, stepcount);
    std::vector<Part> lparts = partition(left.source, lcols, keyseed, parts, bufferfor(parts), directory_, meter_);
    std::vector<Part> rparts = partition(rsource, rcols, keyseed, parts, bufferfor(parts), directory_, meter_);
    left = Operand{left.attrs, {}, nullptr, left.distinct};  // its file is no longer needed
    releaseafter(s);
    measureroom();
    if (meter_) meter_->begin(Meter::Phase::joiningparts, parts, stepno, stepcount);
    for (std::size_t p = 0; p < parts; ++p) {
      joinparts(left, lparts[p].source, rattrs, rparts[p].source, true, 0, runs, made);
      lparts[p] = Part{};
      rparts[p] = Part{};
      if (meter_) meter_->add(1);
    }
  } else {
    if (meter_) meter_->begin(Meter::Phase::joiningparts, 1, stepno, stepcount);
    joinparts(left, left.source, rattrs, rsource, false, 0, runs, made);
  }
  std::uint64_t rows = 0;
  for (const Segment& run : made) rows += run.rows;
  if (meter_) meter_->begin(Meter::Phase::merging, rows, stepno, stepcount);
  const std::size_t fanin = memorypolicy::fanin(room_, readbuffer);
  releaseheld();
  merge(std::move(made), fanin, *runfile, out, meter_);
}

bool Steps::chainable(std::int64_t t, std::size_t s) const {
  const Table& table = tables_.store.table(t);
  const auto at = static_cast<std::size_t>(t);
  return tables_.overflow[at].rows == 0 && firstuse_[at] == s && lastuse_[at] == s &&
         memorypolicy::heldcost(table.rows.bytes(), table.rows.count()) <= room_ / 4;
}

void Steps::run(const std::vector<std::int64_t>& joinorder, ResultSink& out) {
  lastuse_.assign(tables_.store.tables.size(), SIZE_MAX);
  firstuse_.assign(tables_.store.tables.size(), SIZE_MAX);
  for (std::size_t s = 0; s < joinorder.size(); ++s) {  // the first table is read by the first step
    const auto t = static_cast<std::size_t>(joinorder[s]);
    lastuse_[t] = std::max<std::size_t>(s, 1);
    firstuse_[t] = std::min(firstuse_[t], std::max<std::size_t>(s, 1));
  }
  const std::int64_t first = joinorder.front();
  Operand left{tables_.store.table(first).attrs, sourceof(first), nullptr, false};
  const std::size_t steps = joinorder.size() - 1;
  if (steps == 0) {  // written as it stands, repeats and all
    out.head(left.attrs);
    eachrow(left.source, [&](std::uint64_t, std::string_view cells) { out.row(cells); });
    out.end();
    return;
  }
  measureroom();
  for (std::size_t s = 1; s <= steps;) {
    // Step s, and after it the steps whose right tables are held whole and
    // small: their left rows flow from step to step in chunks.
    std::vector<std::vector<Attribute>> attrs{joined(left.attrs, tables_.store.table(joinorder[s]).attrs)};
    std::size_t last = s;
    while (last < steps && chainable(joinorder[last + 1], last + 1)) {
      ++last;
      attrs.push_back(joined(attrs.back(), tables_.store.table(joinorder[last]).attrs));
    }
    std::optional<FinalOut> final;
    std::optional<StepOut> next;
    RowOut* to = nullptr;
    if (last == steps) {
      out.head(attrs.back());
      to = &final.emplace(out);
    } else {
      to = &next.emplace(directory_, memorypolicy::tempbuffer(memorypolicy::room(tuning_)));
    }
    std::vector<std::unique_ptr<ChunkStep>> chain(last - s);  // steps s + 1 to last, the first first
    for (std::size_t c = chain.size(); c-- > 0;) {
      const std::int64_t right = joinorder[s + 1 + c];
      const bool natural = attrs[c + 1].size() < attrs[c].size() + tables_.store.table(right).attrs.size();
      chain[c] = std::make_unique<ChunkStep>(attrs[c], std::move(tables_.store.tables[static_cast<std::size_t>(right)]),
                                             natural, std::max<std::uint64_t>(room_ / 4 / chain.size(), 4 << 10),
                                             tuning_, *to);
      to = chain[c].get();
    }
    step(left, joinorder[s], s, steps, *to);
    for (const auto& chunked : chain) chunked->flush();
    chain.clear();
    for (std::size_t done = s; done <= last; ++done) releaseafter(done);
    if (last == steps) {
      out.end();
    } else {
      left = next->finish(std::move(attrs.back()));
    }
    s = last + 1;
  }
}

}  // namespace

void spilljoin(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
               const TempDirectory& directory, ResultSink& out, Meter* meter) {
  Steps(tables, tuning, directory, meter).run(joinorder, out);
}

}  // namespace natjoin
