// The k-way merge: runs of rows, each ordered by (rank, position), read at
// once into one order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/meter.h"
#include "spill/records.h"

namespace natjoin {

// Takes rows made or merged, each with its place in the result's order:
// its left row's rank, then its right row's position.
class RowOut {
 public:
  virtual void row(std::uint64_t rank, std::uint64_t pos, Cells cells) = 0;

 protected:
  ~RowOut() = default;
};

// Writes rows as records at the end of a file, a segment at a time.
class RunOut final : public RowOut {
 public:
  explicit RunOut(TempFile& file) : writer_(file) {}
  void row(std::uint64_t rank, std::uint64_t pos, Cells cells) override { writer_.put(rank, pos, cells); }
  Segment finish() { return writer_.finish(); }

 private:
  RecordWriter writer_;
};

// Hands the rows of `runs` to `out` in (rank, pos) order, reading at most
// `fanin` runs at once, each through a buffer of `buffer` bytes (merging
// groups of runs into longer ones in `scratch` first where there are more).
// `meter`, when set, is told of each row of the last pass. Requires: each
// run is ordered by (rank, pos) with no pair twice (asserted as it is
// read), and fanin >= 2.
void merge(std::vector<Segment> runs, std::size_t fanin, std::size_t buffer, TempFile& scratch, RowOut& out,
           Meter* meter);

}  // namespace natjoin
