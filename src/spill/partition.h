// Partitioning: an operand's rows spread over files by the hash of some of
// their values, so that rows that agree on those values meet in one part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/meter.h"
#include "spill/source.h"

namespace natjoin {

// One part of an operand: its rows, in their order, each with its place,
// and the file they lie in, which the part owns.
struct Part {
  std::unique_ptr<TempFile> file;
  Source source;
};

// The buffers of a partitioning: each part's file's while it is written,
// and the source's segments' while they are read.
struct PartBuffers {
  std::size_t write;
  std::size_t read;
};

// Spreads the rows of `source` over `parts` parts by the hash, with `seed`,
// of the values at `cols`, in that order (of a row's whole text when `cols`
// is empty), into temporary files of `directory`. Rows keep their order and
// their places in each part. `meter`, when set, is told of the rows.
std::vector<Part> partition(const Source& source, const std::vector<std::size_t>& cols, std::uint64_t seed,
                            std::size_t parts, PartBuffers buffers, const TempDirectory& directory, Meter* meter);

// The part a row with hash `h` goes to, of `parts`.
inline std::size_t partof(std::uint64_t h, std::size_t parts) {
  return static_cast<std::size_t>((static_cast<uint128>(h) * parts) >> 64);
}

}  // namespace natjoin
