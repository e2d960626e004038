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

// One part of an operand: its rows, in their order, each with its place.
struct Part {
  std::shared_ptr<TempFile> file;  // held while a part uses it
  Source source;
};

// Spreads the rows of `source` over `parts` parts by the hash, with `seed`,
// of the values at `cols`, in that order (of a row's whole text when `cols`
// is empty), into temporary files of `directory`. Rows keep their order and
// their places in each part. Each part's file writes through a buffer of
// `buffer` bytes while it is made. `meter`, when set, is told of the rows.
std::vector<Part> partition(const Source& source, const std::vector<std::size_t>& cols, std::uint64_t seed,
                            std::size_t parts, std::size_t buffer, const TempDirectory& directory, Meter* meter);

// The part a row with hash `h` goes to, of `parts`.
inline std::size_t partof(std::uint64_t h, std::size_t parts) {
  return static_cast<std::size_t>((static_cast<uint128>(h) * parts) >> 64);
}

}  // namespace natjoin
