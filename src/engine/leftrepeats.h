// The repeated rows of a natural join step's left operand, passed over
// lazily: only once a repeat shows, and only where it shows.
//
// Before the first step the left operand is a stored table as it was read
// (one operand, all its columns, so a tuple's first entry is its row number),
// which may repeat rows. A left row joins the rows of the group its key finds
// in the right operand's index, and equal left rows find the same group. So
// as long as no group has been found twice, the left rows joined are
// distinct and nothing needs passing over. The left rows are joined in
// consecutive pieces, each by a thread of its own. Each piece marks the
// groups its rows find; once a piece finds a group twice, it learns the
// table's distinct rows (found once, for every piece) and from then on
// joins only those. A piece's rows may still repeat an earlier piece's: when
// any piece found a group twice, or two pieces found one group, finish()
// drops the rows of left rows that are repeats.
//
// The rows may be joined in batches, each batch in pieces as above, with
// finish() after each: a piece's marks are kept from batch to batch, so a
// group found in two batches counts as found twice or by two pieces, and
// once any repeat has shown, finish() drops from every later batch too.
// Rows of a batch finished before any repeat showed are firsts, not repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "base/flat.h"
#include "engine/store.h"

namespace natjoin {

class LeftRepeats {
 public:
  // `rows`: the left operand's stored rows, or nullptr when the left operand
  // is distinct; `slots`: the slots of the index its keys probe; `pieces`:
  // the pieces its rows are joined in.
  LeftRepeats(const Rows* rows, std::size_t slots, std::size_t pieces);

  // Whether piece `piece` joins left row `row`, whose key found the group at
  // `slot`. Each piece calls it from its own thread, for its rows in order.
  bool joins(std::size_t piece, std::size_t slot, std::uint32_t row) {
    if (rows_ == nullptr) return true;
    Piece& p = pieces_[piece];
    if (!p.twice) {
      std::uint64_t& word = p.found[slot / 64];
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      if ((word & bit) == 0) {
        word |= bit;
        return true;
      }
      p.twice = true;
      findfirsts();
    }
    return firsts_[row];
  }
  // Once every piece of a batch is done: drops from `rowids` (the batch's
  // joined rows of `stride` entries each, the left row's number first, the
  // pieces' rows in order) those of left rows that are not first
  // occurrences, where any may be.
  void finish(Flat<std::uint32_t>& rowids, std::size_t stride);

 private:
  void findfirsts();

  // What one piece keeps, written by its thread alone, on cache lines of its own.
  struct alignas(64) Piece {
    std::vector<std::uint64_t> found;  // a bit per slot whose group it found
    bool twice = false;                // it found a group twice
  };

  const Rows* rows_;
  std::vector<Piece> pieces_;
  bool repeats_ = false;  // a repeat has shown: some group was found twice or by two pieces
  // Not std::call_once: an exception (memory running out) must leave it as
  // any other, and one thrown through pthread_once ends the process instead.
  std::mutex firstsmutex_;
  bool firstsfound_ = false;  // firsts_ is complete; guarded by firstsmutex_
  std::vector<bool> firsts_;  // per left row: not a repeat; set once some piece found a group twice
};

}  // namespace natjoin
