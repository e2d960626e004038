// Passing over the repeated rows of a join step's left operand once they show.
#include "leftrepeats.h"

#include <algorithm>
#include <cstring>

#include "distinct.h"

namespace natjoin {

// Drops result tuples whose left row repeats another, but only once some group proves to be found
// twice, inside one piece or by two. Each piece has its own bitmap and flag, which finish()
// combines.
LeftRepeats::LeftRepeats(const Rows* rows, std::size_t slots, std::size_t pieces)
    : rows_(rows),
      found_(pieces, std::vector<std::uint64_t>(rows != nullptr ? slots / 64 + 1 : 0)),
      twice_(pieces, 0) {}

void LeftRepeats::findfirsts() {
  std::call_once(firstsfound_, [&] {
    Flat<Slot> slots;
    firsts_.assign(rows_->count(), false);
    for (const std::uint32_t row : distinctrows(*rows_, slots)) firsts_[row] = true;
  });
}

void LeftRepeats::finish(Flat<std::uint32_t>& rowids, std::size_t stride) {
  if (rows_ == nullptr || found_.size() == 1) return;
  bool repeats = std::find(twice_.begin(), twice_.end(), 1) != twice_.end();
  // A group found by two pieces shows as a shared bit: 0110, then 0100, gives a nonzero AND.
  for (std::size_t w = 0; w < found_[0].size() && !repeats; ++w) {
    std::uint64_t earlier = 0;  // groups found by the pieces before
    for (std::size_t piece = 0; piece < found_.size() && !repeats; ++piece) {
      repeats = (found_[piece][w] & earlier) != 0;
      earlier |= found_[piece][w];
    }
  }
  if (!repeats) return;
  findfirsts();
  std::size_t kept = 0;
  // Each tuple is `stride` ids, the left row's first. `kept` never passes `at`, so packing in
  // place overwrites no unread tuple.
  for (std::size_t at = 0; at < rowids.size(); at += stride)
    if (firsts_[rowids[at]]) {
      std::memmove(rowids.data() + kept, rowids.data() + at, stride * sizeof(std::uint32_t));
      kept += stride;
    }
  rowids.truncate(kept);
}

}  // namespace natjoin
