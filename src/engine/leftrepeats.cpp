// Passing over the repeated rows of a join step's left operand once they show.
#include "engine/leftrepeats.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/distinct.h"
#include "engine/hashtable.h"

namespace natjoin {

LeftRepeats::LeftRepeats(const Rows* rows, std::size_t slots, std::size_t pieces) : rows_(rows), pieces_(pieces) {
  if (rows != nullptr)
    for (Piece& piece : pieces_) piece.found.assign(slots / 64 + 1, 0);
}

// The lock is held through the whole computation, so a piece that arrives meanwhile waits and then
// uses the finished answer. The flag is set last: if memory runs out, a later call starts afresh.
void LeftRepeats::findfirsts() {
  const std::lock_guard lock(firstsmutex_);
  if (firstsfound_) return;
  HashSpace space;
  std::vector<bool> firsts(rows_->count(), false);
  for (const std::uint32_t row : distinctrows(*rows_, space)) firsts[row] = true;
  firsts_ = std::move(firsts);
  firstsfound_ = true;
}

void LeftRepeats::finish(Flat<std::uint32_t>& rowids, std::size_t stride) {
  // A lone piece has already passed over its repeats in joins().
  if (rows_ == nullptr || pieces_.size() == 1) return;
  repeats_ = repeats_ || std::any_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.twice; });
  // A bit set in two pieces' words is a group both found: 0101 and then 0100 share bit 2.
  for (std::size_t w = 0; w < pieces_[0].found.size() && !repeats_; ++w) {
    std::uint64_t earlier = 0;  // groups found by the pieces before
    for (std::size_t piece = 0; piece < pieces_.size() && !repeats_; ++piece) {
      repeats_ = (pieces_[piece].found[w] & earlier) != 0;
      earlier |= pieces_[piece].found[w];
    }
  }
  if (!repeats_) return;
  findfirsts();
  // Kept rows slide down in order, so kept never passes at. With stride 2 and row 1 a repeat, 0 5
  // 1 5 2 7 becomes 0 5 2 7.
  std::size_t kept = 0;
  for (std::size_t at = 0; at < rowids.size(); at += stride)
    if (firsts_[rowids[at]]) {
      std::memmove(rowids.data() + kept, rowids.data() + at, stride * sizeof(std::uint32_t));
      kept += stride;
    }
  rowids.truncate(kept);
}

}  // namespace natjoin
