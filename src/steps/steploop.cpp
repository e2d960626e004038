// The step loop: which steps are joined on row numbers and which spill,
// where each step's rows go, and when a table is given back.
#include "steps/steploop.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <optional>
#include <utility>

#include "base/memorypolicy.h"
#include "engine/join.h"
#include "engine/relation.h"
#include "engine/trace.h"
#include "steps/chunks.h"
#include "steps/rowforms.h"
#include "steps/spilledstep.h"

namespace natjoin {

HeldTables::HeldTables(Store& store, std::vector<Segment> overflow)
    : store(store), overflow(overflow.empty() ? std::vector<Segment>(store.tables.size()) : std::move(overflow)) {
  assert(this->overflow.size() == store.tables.size());
}

namespace {

// Where the rows of a step go: through the steps after it whose right
// tables are held whole and small, their left rows flowing in chunks, to
// the result or to a file for the step after them.
struct Flow {
  std::size_t last = 0;          // the last step they pass through
  std::vector<Attribute> attrs;  // of that step's rows
  std::optional<FinalOut> final;
  std::optional<FileOut> next;
  std::vector<std::unique_ptr<ChunkStep>> chain;  // the steps after the first to last, the first first
  RowOut* in = nullptr;                           // where the first step's rows go
};

// The loop over a query's steps. The left operand is held, as the running
// result of `main_` (tuples into the tables), while each step can be
// joined so; from the first that cannot on, it is a file's records (or the
// rows of the step before, in chunks).
class StepLoop {
 public:
  StepLoop(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
           const TempDirectory& directory, ResultWriter& out, Meter* meter);

  void join();

 private:
  // The rows of table t.
  Source sourceof(std::int64_t t) const {
    Source source;
    source.width = tables_.store.table(t).attrs.size();
    const Rows& rows = tables_.store.table(t).rows;
    if (rows.count() > 0) source.memory = &rows;
    const Segment& overflow = tables_.overflow[static_cast<std::size_t>(t)];
    if (overflow.rows > 0) source.segments.push_back(overflow);
    return source;
  }
  const Table& table(std::size_t s) const { return tables_.store.table(joinorder_[s]); }

  void writeone();
  bool onepart(std::size_t s, memorypolicy::StepRoom& room) const;
  std::size_t joinonepart(std::size_t s, memorypolicy::StepRoom& room, std::optional<Operand>& left);
  Operand unhold(std::size_t s, std::size_t buffer, std::uint64_t& released);
  std::size_t spillsteps(std::size_t s, memorypolicy::StepRoom& room, std::optional<Operand>& left);
  std::unique_ptr<Flow> flowafter(std::size_t s, std::vector<Attribute> attrs, const memorypolicy::StepPlan& plan);
  std::optional<Operand> endflow(Flow& flow);
  // Gives back the tables no step from s on reads; returns the bytes their
  // rows held.
  std::uint64_t releasebefore(std::size_t s);

  HeldTables& tables_;
  const std::vector<std::int64_t>& joinorder_;
  const std::size_t steps_;
  const Tuning& tuning_;
  const TempDirectory& directory_;
  ResultWriter& out_;
  Meter* meter_;
  std::vector<std::size_t> lastuse_;   // per table, the last step that reads it
  std::vector<std::size_t> firstuse_;  // and the first
  Join main_;                          // the steps on row numbers, while the left operand is held
};

StepLoop::StepLoop(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
                   const TempDirectory& directory, ResultWriter& out, Meter* meter)
    : tables_(tables),
      joinorder_(joinorder),
      steps_(joinorder.size() - 1),
      tuning_(tuning),
      directory_(directory),
      out_(out),
      meter_(meter),
      lastuse_(tables.store.tables.size(), SIZE_MAX),
      firstuse_(tables.store.tables.size(), SIZE_MAX) {
  for (std::size_t s = 0; s < joinorder.size(); ++s) {  // the first table is read by the first step
    const auto t = static_cast<std::size_t>(joinorder[s]);
    lastuse_[t] = std::max<std::size_t>(s, 1);
    firstuse_[t] = std::min(firstuse_[t], std::max<std::size_t>(s, 1));
  }
}

// A single named table, written as it stands, repeats and all.
void StepLoop::writeone() {
  const std::int64_t first = joinorder_.front();
  const Source source = sourceof(first);
  if (meter_) meter_->begin(Meter::Phase::writing, source.rows());
  out_.head(tables_.store.table(first).attrs);
  eachrow(source, memorypolicy::readbuffer(memorypolicy::roomsofar(tuning_)),
          [&](std::uint64_t, std::string_view cells) {
            out_.row(Cells(&cells, 1));
            if (meter_) meter_->add(1);
          });
  out_.end();
}

void StepLoop::join() {
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  if (steps_ == 0) return writeone();
  main_.joinorder = joinorder_;
  startresult(tables_.store, main_);
  std::optional<Operand> left;  // set once the left operand is no longer held
  const std::int64_t first = joinorder_.front();
  if (tables_.overflow[static_cast<std::size_t>(first)].rows > 0)
    left = Operand{tables_.store.table(first).attrs, sourceof(first), nullptr, false};
  for (std::size_t s = 1; s <= steps_;) {
    memorypolicy::StepRoom room(tuning_);
    s = !left && onepart(s, room) ? joinonepart(s, room, left) : spillsteps(s, room, left);
  }
}

// Whether step s may be joined on row numbers, its left operand held: its
// right table is held whole, and the step's working space fits beside them
// (traces need every step so).
bool StepLoop::onepart(std::size_t s, memorypolicy::StepRoom& room) const {
  if (tables_.overflow[static_cast<std::size_t>(joinorder_[s])].rows > 0) return false;
  return tracing() || room.workfits(memorypolicy::stepcost(main_.result.count(), table(s).rows.count()));
}

// Joins step s on row numbers; returns the step after it. The last step's
// rows go to the result as they are made (unless traced: traces show the
// whole result); an earlier step's are the next step's left operand, kept
// while they fit, else flowing on from there, and `left` is set when they
// go on from a file.
std::size_t StepLoop::joinonepart(std::size_t s, memorypolicy::StepRoom& room, std::optional<Operand>& left) {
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
      store, [&](std::uint64_t bytes) { return room.keptfit(cost + bytes); },
      [&](std::vector<Attribute> attrs) -> RowOut& {
        const memorypolicy::StepPlan plan =
            memorypolicy::plan(room.room(), 0, 0, tuning_.threads, memorypolicy::openfiles());
        flow = flowafter(s, std::move(attrs), plan);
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
// they are stored (before the first step), else the rows written to a file
// through a buffer of `buffer` bytes, after which the tables no step from s
// on reads are given back; `released` grows by the bytes given back.
Operand StepLoop::unhold(std::size_t s, std::size_t buffer, std::uint64_t& released) {
  const Relation& result = main_.result;
  if (result.stored) {
    const std::int64_t first = joinorder_.front();
    return {tables_.store.table(first).attrs, sourceof(first), nullptr, false};
  }
  FileOut file(directory_, buffer);
  handrows(result, spans(result, tables_.store), file);
  Operand left = file.finish(attrsof(result, tables_.store));
  released += result.rowids.size() * sizeof(std::uint32_t);
  main_ = Join{};
  released += releasebefore(s);
  return left;
}

// Joins step s, which spills, and the steps its rows flow through; returns
// the step after them.
std::size_t StepLoop::spillsteps(std::size_t s, memorypolicy::StepRoom& room, std::optional<Operand>& left) {
  const std::uint64_t measured = room.room();
  // What the step gives back before its pairs are held is room for them
  // (the budget's room grows by it; Tuning::memory's does not).
  std::uint64_t released = 0;
  if (!left) left = unhold(s, memorypolicy::filebuffer(measured), released);
  const std::int64_t right = joinorder_[s];
  for (std::size_t t = 0; t < lastuse_.size(); ++t)
    if (lastuse_[t] == s) released += tables_.store.tables[t].rows.bytes();
  if (tuning_.memory != 0) released = 0;
  const Source rsource = sourceof(right);
  const memorypolicy::StepPlan plan = memorypolicy::plan(measured, left->source.cost() + rsource.cost(), released,
                                                         tuning_.threads, memorypolicy::openfiles());
  const StepColumns columns = stepcolumns(left->attrs, table(s).attrs);
  const std::unique_ptr<Flow> flow = flowafter(s, joinedattrs(left->attrs, table(s).attrs), plan);
  const StepSetting at{
      plan, tuning_, directory_, meter_, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(steps_)};
  spilledstep(
      at, *left, table(s).attrs, rsource, columns, [&] { releasebefore(s + 1); }, *flow->in);
  if (std::optional<Operand> next = endflow(*flow)) left = std::move(*next);
  return flow->last + 1;
}

std::uint64_t StepLoop::releasebefore(std::size_t s) {
  std::uint64_t bytes = 0;
  for (std::size_t t = 0; t < lastuse_.size(); ++t)
    if (lastuse_[t] < s) {
      bytes += tables_.store.tables[t].rows.bytes();
      tables_.store.tables[t].rows = Rows{};
    }
  return bytes;
}

// Where the rows of step s, of attributes `attrs`, go: the steps after it
// whose right tables are held whole and read by no other step (the chunks
// take them over), as long as those tables together take what the plan
// gives them, and then the result or a file.
std::unique_ptr<Flow> StepLoop::flowafter(std::size_t s, std::vector<Attribute> attrs,
                                          const memorypolicy::StepPlan& plan) {
  auto flow = std::make_unique<Flow>();
  std::vector<std::vector<Attribute>> chained{std::move(attrs)};  // of each step's rows, from s on
  std::uint64_t tables = 0;                                       // what the chained tables take
  std::size_t last = s;
  while (last < steps_) {
    const auto t = static_cast<std::size_t>(joinorder_[last + 1]);
    const Rows& rows = tables_.store.tables[t].rows;
    const std::uint64_t cost = memorypolicy::heldcost(rows.bytes(), rows.count(), 0);
    if (tables_.overflow[t].rows > 0 || firstuse_[t] != last + 1 || lastuse_[t] != last + 1 ||
        tables + cost > plan.chaintables)
      break;
    tables += cost;
    ++last;
    chained.push_back(joinedattrs(chained.back(), table(last).attrs));
  }
  flow->last = last;
  RowOut* to = nullptr;
  if (last == steps_) {
    out_.head(chained.back());
    to = &flow->final.emplace(out_);
  } else {
    to = &flow->next.emplace(directory_, plan.filebuffer);
  }
  flow->chain.resize(last - s);
  for (std::size_t c = flow->chain.size(); c-- > 0;) {
    Table& right = tables_.store.tables[static_cast<std::size_t>(joinorder_[s + 1 + c])];
    const bool natural = stepcolumns(chained[c], right.attrs).natural();
    flow->chain[c] =
        std::make_unique<ChunkStep>(chained[c], std::move(right), natural,
                                    memorypolicy::chunk(plan.chained, tables, flow->chain.size()), tuning_, *to);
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

}  // namespace

void jointables(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
                const TempDirectory& directory, ResultWriter& out, Meter* meter) {
  StepLoop(tables, joinorder, tuning, directory, out, meter).join();
}

}  // namespace natjoin
