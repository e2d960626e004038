// The merge: a heap of the runs' next rows, smallest (rank, pos) on top.
#include "spill/merge.h"

#include <algorithm>
#include <cassert>
#include <queue>

namespace natjoin {

namespace {

// Whether record `a` comes before `b` in (rank, pos) order.
bool before(const Record& a, const Record& b) { return a.rank != b.rank ? a.rank < b.rank : a.pos < b.pos; }

// Hands the rows of `runs`, all read at once, to `out` in order.
void mergeall(const std::vector<Segment>& runs, std::size_t buffer, RowOut& out, Meter* meter) {
  std::vector<RecordReader> readers;
  std::vector<Record> heads(runs.size());
  readers.reserve(runs.size());
  const auto later = [&](std::size_t a, std::size_t b) { return before(heads[b], heads[a]); };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> next(later);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    readers.emplace_back(runs[r], buffer);
    if (readers[r].next(heads[r])) next.push(r);
  }
  std::uint64_t rows = 0;
  while (!next.empty()) {
    const std::size_t r = next.top();
    next.pop();
    out.row(heads[r].rank, heads[r].pos, Cells(&heads[r].cells, 1));
    [[maybe_unused]] const Record last{heads[r].rank, heads[r].pos, {}};
    if (readers[r].next(heads[r])) {
      assert(before(last, heads[r]));
      next.push(r);
    }
    if (meter && (++rows & 4095) == 0) meter->add(4096);
  }
}

}  // namespace

void merge(std::vector<Segment> runs, std::size_t fanin, std::size_t buffer, TempFile& scratch, RowOut& out,
           Meter* meter) {
  assert(fanin >= 2);
  while (runs.size() > fanin) {
    std::vector<Segment> longer;
    for (std::size_t from = 0; from < runs.size(); from += fanin) {
      const std::vector<Segment> group(runs.begin() + static_cast<std::ptrdiff_t>(from),
                                       runs.begin() + static_cast<std::ptrdiff_t>(std::min(runs.size(), from + fanin)));
      RunOut run(scratch);
      mergeall(group, buffer, run, nullptr);
      longer.push_back(run.finish());
    }
    runs = std::move(longer);
  }
  mergeall(runs, buffer, out, meter);
}

}  // namespace natjoin
