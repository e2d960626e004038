// The operands of a join that spills: rows in order, the first of them held
// in memory and the rest in segments of temporary files, and how to read
// them and to estimate what holding them takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/memorypolicy.h"
#include "engine/store.h"
#include "spill/records.h"

namespace natjoin {

// Rows in order: first those of `memory` (when set), then those of the
// segments. Each row has a place in the order: its index for held rows,
// the rank of its record for the others.
struct Source {
  const Rows* memory = nullptr;
  std::vector<Segment> segments;

  std::uint64_t rows() const {
    std::uint64_t n = memory ? memory->count() : 0;
    for (const Segment& s : segments) n += s.rows;
    return n;
  }
  // About what the rows take once held as a store's table with an index.
  std::uint64_t cost() const {
    std::uint64_t bytes = memory ? memory->bytes() : 0;
    for (const Segment& s : segments) bytes += s.bytes;
    return memorypolicy::heldcost(bytes, rows());
  }
};

// Calls f(place, cells) for every row of `source`, in order.
template <class F>
void eachrow(const Source& source, F&& f) {
  if (source.memory != nullptr) {
    const Rows& rows = *source.memory;
    for (std::size_t r = 0; r < rows.count(); ++r) f(std::uint64_t{r}, rows.cells(r, 0, rows.width()));
  }
  for (const Segment& segment : source.segments) {
    RecordReader reader(segment, readbuffer);
    Record record;
    while (reader.next(record)) f(record.rank, record.cells);
  }
}

// Value `col` of a row's cells (each value followed by a comma).
inline std::string_view valueat(std::string_view cells, std::size_t col) {
  std::size_t from = 0;
  for (; col > 0; --col) from = cells.find(',', from) + 1;
  return cells.substr(from, cells.find(',', from) - from);
}

}  // namespace natjoin
