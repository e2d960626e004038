// Chunks of left rows, gathered as a held table and joined with the right
// one by the engine's step.
#include "steps/chunks.h"

#include <cassert>
#include <utility>

#include "base/memorypolicy.h"
#include "engine/join.h"
#include "steps/rowforms.h"

namespace natjoin {

ChunkStep::ChunkStep(std::vector<Attribute> lattrs, Table right, bool natural, std::uint64_t chunk,
                     const Tuning& tuning, RowOut& out)
    : natural_(natural), chunk_(chunk), tuning_(tuning), out_(out) {
  assert(chunk > 0);
  held_.tables.resize(2);
  held_.tables[0].attrs = std::move(lattrs);
  held_.tables[0].rows.clear(held_.tables[0].attrs.size());
  held_.tables[1] = std::move(right);
  // The right table stays put for all chunks, so its places are its own row numbers, filled in
  // once here and never cleared.
  for (std::size_t r = 0; r < held_.tables[1].rows.count(); ++r) rplaces_.push_back(r);
}

// The places handed in are ignored: rank_ numbers the rows instead and runs on across flushes, so
// a later chunk's rows rank after an earlier one's.
void ChunkStep::row(std::uint64_t, std::uint64_t, Cells cells) {
  addcells(held_.tables[0].rows, cells);
  lplaces_.push_back(rank_++);
  const Rows& chunk = held_.tables[0].rows;
  // Tested after the row is added, so a chunk may pass the limit by its last row.
  if (memorypolicy::heldcost(chunk.bytes(), chunk.count(), 0) >= chunk_) flush();
}

// The caller must call this once more after the last row, or a chunk below the limit is never
// joined. With nothing gathered, joinpair returns at once.
void ChunkStep::flush() {
  Join join;
  joinpair(held_, join, lplaces_, rplaces_, natural_, tuning_, out_);
  held_.tables[0].rows.clear(held_.tables[0].attrs.size());
  lplaces_.clear();
}

}  // namespace natjoin
