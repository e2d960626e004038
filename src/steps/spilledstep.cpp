// The spilled step: partitioning both operands, the lanes that join pairs
// of parts (splitting a pair too large to hold into blocks), and the merge
// of their runs.
#include "steps/spilledstep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "base/threads.h"
#include "spill/partition.h"

namespace natjoin {

namespace {

// Seeds of their own, so that parts do not follow the hash table's slots,
// nor blocks the parts.
constexpr std::uint64_t keyseed = 0x6a09e667f3bcc909ULL;    // parts: the shared values
constexpr std::uint64_t blockseed = 0xbb67ae8584caa73bULL;  // blocks: whole rows

// Runs work(0) for the left side and work(1) for the right, each on a
// thread of its own where `tuning` has two: each side writes only its own,
// and they read files that are no longer written.
template <class Work>
void bothsides(const Tuning& tuning, const Work& work) {
  if (tuning.threads > 1) {
    inparallel(2, work);
  } else {
    work(0);
    work(1);
  }
}

// A pair of sides to join: a left and a right part, or blocks of them.
struct Sides {
  Source left;
  Source right;
};

// What one lane holds and writes, kept from pair to pair so that its memory
// is taken once. Where two lanes run side by side, each joins its pairs on
// one thread, into runs of its own file.
class Lane {
 public:
  // `alone`: no other lane runs beside it, and it may use the run's threads.
  // `runs`: it joins pairs into runs of a file of its own (else it joins
  // one pair, held, to what its caller gives).
  Lane(const StepSetting& at, const std::vector<Attribute>& lattrs, const std::vector<Attribute>& rattrs, bool distinct,
       bool alone, bool runs)
      : at_(at), lattrs_(lattrs), rattrs_(rattrs), distinct_(distinct), tuning_(at.tuning) {
    if (!alone) tuning_.threads = 1;
    if (!runs) return;
    file_ = std::make_unique<TempFile>(at.directory, at.plan.filebuffer);
    runs_.emplace(*file_);
  }

  // Joins the pair `sides` whole, into `out`, each row with its places.
  void joinheld(const Sides& sides, bool natural, RowOut& out) {
    pair_.tables.resize(2);
    bothsides(tuning_, [&](std::size_t side) {
      if (side == 0)
        natjoin::hold(sides.left, lattrs_, at_.plan.readbuffer, pair_.tables[0], lplaces_);
      else
        natjoin::hold(sides.right, rattrs_, at_.plan.readbuffer, pair_.tables[1], rplaces_);
    });
    // A product reads its left rows as a stored table's.
    joinpair(pair_, join_, lplaces_, rplaces_, distinct_ && natural, tuning_, out);
  }

  // Joins `sides` into runs of the lane's file, one per pair held: the
  // sides themselves when they fit together in the lane's share (or are
  // `deepest` levels down), else blocks of each by whole rows, `depth`
  // levels of blocks down. Once the plan's levels are used up, a pair is
  // held whatever its size; memory running out for it throws TempFailure
  // (EMFILE).
  void join(const Sides& sides, bool natural, int depth);

  // The runs written, their file released; the memory kept for the pairs
  // goes back.
  std::vector<Segment> finish() {
    if (file_) file_->release();
    pair_ = Store{};
    join_ = Join{};
    std::vector<std::uint64_t>().swap(lplaces_);
    std::vector<std::uint64_t>().swap(rplaces_);
    return std::move(made_);
  }
  // The file of its runs, which the merge may write longer runs to.
  TempFile& file() { return *file_; }
  // Joins with the meter told of the rows made (a step of one pair).
  void show(Meter* meter) { join_.meter = meter; }

 private:
  // Joins the pair `sides` whole into a run of the lane's file.
  void run(const Sides& sides, bool natural) {
    joinheld(sides, natural, *runs_);
    made_.push_back(runs_->finish());
  }
  // Blocks of the plan's size each for the rows of `source`, at most one a
  // row and the plan's blocks in all.
  std::size_t blocksfor(const Source& source) const {
    const std::uint64_t block = at_.plan.block;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({(source.cost() + block - 1) / block, source.rows(), at_.plan.blocks}));
  }

  const StepSetting& at_;
  const std::vector<Attribute>& lattrs_;
  const std::vector<Attribute>& rattrs_;
  bool distinct_;                       // the left rows repeat none of each other
  Tuning tuning_;                       // the run's, on one thread unless the lane is alone
  Store pair_;                          // the pair being joined
  Join join_;                           // and the engine's working space
  std::vector<std::uint64_t> lplaces_;  // the places of its left rows
  std::vector<std::uint64_t> rplaces_;  // and of its right rows
  std::unique_ptr<TempFile> file_;      // the runs it writes
  std::optional<RunOut> runs_;
  std::vector<Segment> made_;  // and the segments they take
};

void Lane::join(const Sides& sides, bool natural, int depth) {
  const Source& left = sides.left;
  const Source& right = sides.right;
  if (left.rows() == 0 || right.rows() == 0) return;
  const std::uint64_t lcost = left.cost();
  const std::uint64_t rcost = right.cost();
  if (lcost + rcost <= at_.plan.laneshare || depth >= memorypolicy::deepest) return run(sides, natural);
  // A side whose rows are all equal is its first row: splitting cannot
  // shrink it, and its other rows make only repeats.
  for (const auto& [source, isleft] : {std::tuple{&left, true}, {&right, false}}) {
    if (source->firstonly || source->rows() < 2 || !allequal(*source, at_.plan.readbuffer)) continue;
    Sides first = sides;
    (isleft ? first.left : first.right).firstonly = true;
    return join(first, natural, depth);
  }
  // Past the levels the limit on open files allows, a pair that does not
  // fit is held all the same; where memory runs out for it, the run fails
  // as a file that cannot be opened does, the files being what it lacked.
  if (depth >= at_.plan.levels) {
    try {
      return run(sides, natural);
    } catch (const std::bad_alloc&) {
      throw TempFailure{at_.directory.path(), EMFILE};
    }
  }
  std::size_t a = blocksfor(left);
  std::size_t b = blocksfor(right);
  if (a * b == 1) {  // together too large, each small enough: the larger in two
    if (left.rows() > 1 && (lcost >= rcost || right.rows() == 1))
      a = 2;
    else if (right.rows() > 1)
      b = 2;
    else
      return join(sides, natural, memorypolicy::deepest);
  }
  const PartBuffers buffers{at_.plan.blockbuffer, at_.plan.readbuffer};
  const auto blocks = [&](const Source& source, std::size_t n, std::uint64_t seed) {
    if (n > 1) return partition(source, {}, seed, n, buffers, at_.directory, nullptr);
    std::vector<Part> whole;
    whole.push_back(Part{nullptr, source});
    return whole;
  };
  const std::uint64_t seed = blockseed + 2 * static_cast<std::uint64_t>(depth);
  const std::vector<Part> lblocks = blocks(left, a, seed);
  const std::vector<Part> rblocks = blocks(right, b, seed + 1);
  for (const Part& l : lblocks)
    for (const Part& r : rblocks) join({l.source, r.source}, natural, depth + 1);
}

// Joins the pairs of parts on the plan's lanes, side by side where there
// are two, each taking the next pair not yet taken; returns the runs.
std::vector<Segment> joinparts(const StepSetting& at, std::vector<std::unique_ptr<Lane>>& lanes,
                               std::vector<Part>& lparts, std::vector<Part>& rparts) {
  std::atomic<std::size_t> next{0};
  const std::size_t parts = lparts.size();
  inparallel(lanes.size(), [&](std::size_t l) {
    for (std::size_t p = next++; p < parts; p = next++) {
      lanes[l]->join({lparts[p].source, rparts[p].source}, true, 0);
      lparts[p] = Part{};
      rparts[p] = Part{};
      if (at.meter) at.meter->add(1);
    }
  });
  std::vector<Segment> made;
  for (const std::unique_ptr<Lane>& lane : lanes) {
    const std::vector<Segment> runs = lane->finish();
    made.insert(made.end(), runs.begin(), runs.end());
  }
  return made;
}

}  // namespace

void spilledstep(const StepSetting& at, Operand& left, const std::vector<Attribute>& rattrs, const Source& right,
                 const StepColumns& columns, const std::function<void()>& partitioned, RowOut& out) {
  const memorypolicy::StepPlan& plan = at.plan;
  const bool natural = columns.natural();
  Meter* const meter = at.meter;
  if (left.source.cost() + right.cost() <= plan.share) {  // as the in-memory step, its left rows counted
    if (meter) meter->begin(Meter::Phase::joining, left.source.rows(), at.step, at.steps);
    Lane lane(at, left.attrs, rattrs, left.distinct, true, false);
    lane.show(meter);
    lane.joinheld({left.source, right}, natural, out);
    return;
  }
  std::vector<std::unique_ptr<Lane>> lanes;
  std::vector<Segment> made;
  if (natural) {
    if (meter) meter->begin(Meter::Phase::partitioning, left.source.rows() + right.rows(), at.step, at.steps);
    std::vector<Part> lparts;
    std::vector<Part> rparts;
    const PartBuffers buffers{plan.partbuffer, plan.readbuffer};
    bothsides(at.tuning, [&](std::size_t side) {
      if (side == 0)
        lparts = partition(left.source, columns.left, keyseed, plan.parts, buffers, at.directory, meter);
      else
        rparts = partition(right, columns.right, keyseed, plan.parts, buffers, at.directory, meter);
    });
    left = Operand{left.attrs, {}, nullptr, left.distinct};  // its file is no longer needed
    partitioned();
    if (meter) meter->begin(Meter::Phase::joiningparts, plan.parts, at.step, at.steps);
    for (std::size_t l = 0; l < plan.lanes; ++l)
      lanes.push_back(std::make_unique<Lane>(at, left.attrs, rattrs, left.distinct, plan.lanes == 1, true));
    made = joinparts(at, lanes, lparts, rparts);
  } else {
    if (meter) meter->begin(Meter::Phase::joiningparts, 1, at.step, at.steps);
    lanes.push_back(std::make_unique<Lane>(at, left.attrs, rattrs, left.distinct, true, true));
    lanes[0]->join({left.source, right}, false, 0);
    made = lanes[0]->finish();
  }
  std::uint64_t rows = 0;
  for (const Segment& run : made) rows += run.rows;
  if (meter) meter->begin(Meter::Phase::merging, rows, at.step, at.steps);
  merge(std::move(made), plan.fanin, plan.mergebuffer, lanes[0]->file(), out, meter);
}

}  // namespace natjoin
