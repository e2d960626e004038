// A source of rows for a join that spills: rows in order, the first of
// them held in memory and the rest in segments of temporary files; how to
// read them and to estimate what holding them takes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/memorypolicy.h"
#include "engine/store.h"
#include "spill/records.h"

namespace natjoin {

// Rows in order: first those of `memory` (when set), then those of the
// segments; or, where they are all equal, the first of them alone (the
// others are its repeats). Each row has a place in the order: its index for
// held rows, the rank of its record for the others.
struct Source {
  const Rows* memory = nullptr;
  std::vector<Segment> segments;
  bool firstonly = false;
  std::size_t width = 0;  // values a row

  std::uint64_t rows() const {
    std::uint64_t n = memory ? memory->count() : 0;
    for (const Segment& s : segments) n += s.rows;
    return firstonly ? std::min<std::uint64_t>(n, 1) : n;
  }
  // About what the rows take once held as a store's table with an index:
  // held ones what their block holds, heads included; the others as
  // memorypolicy::heldcost() says.
  std::uint64_t cost() const {
    std::uint64_t cost = memory ? memorypolicy::heldcost(memory->bytes(), memory->count(), 0) : 0;
    std::uint64_t n = memory ? memory->count() : 0;
    for (const Segment& s : segments) {
      cost += memorypolicy::heldcost(s.bytes, s.rows, width);
      n += s.rows;
    }
    return firstonly && n > 0 ? cost / n + 1 : cost;  // about one row's
  }
};

// Calls f(place, cells) for every row of `source`, in order, while f
// returns true (a function that returns nothing reads every row); its
// segments are read through buffers of `buffer` bytes.
template <class F>
void eachrow(const Source& source, std::size_t buffer, F&& f) {
  const auto go = [&](std::uint64_t place, std::string_view cells) {
    if constexpr (std::is_void_v<decltype(f(place, cells))>) {
      f(place, cells);
      return !source.firstonly;
    } else {
      return f(place, cells) && !source.firstonly;
    }
  };
  if (source.memory != nullptr) {
    const Rows& rows = *source.memory;
    for (std::size_t r = 0; r < rows.count(); ++r)
      if (!go(std::uint64_t{r}, rows.cells(r, 0, rows.width()))) return;
  }
  for (const Segment& segment : source.segments) {
    RecordReader reader(segment, buffer);
    Record record;
    while (reader.next(record))
      if (!go(record.rank, record.cells)) return;
  }
}

// Whether every row of `source` equals its first; reads up to the first
// that does not, through buffers of `buffer` bytes.
inline bool allequal(const Source& source, std::size_t buffer) {
  std::string first;
  bool any = false;
  bool equal = true;
  eachrow(source, buffer, [&](std::uint64_t, std::string_view cells) {
    if (!any) {
      first = cells;
      any = true;
    } else {
      equal = cells == first;
    }
    return equal;
  });
  return equal;
}

// Value `col` of a row's cells (each value followed by a comma).
inline std::string_view valueat(std::string_view cells, std::size_t col) {
  std::size_t from = 0;
  for (; col > 0; --col) from = cells.find(',', from) + 1;
  return cells.substr(from, cells.find(',', from) - from);
}

}  // namespace natjoin
