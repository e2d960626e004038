// A step whose left rows flow in chunks: the rows of the step before, as
// they come, in their order and with no repeat among them, joined with a
// right table held whole and small, so that no file holds them.
//
// The left rows are gathered into chunks, each joined in memory with the
// table. A chunk's rows come out in order, and chunks are in order, and a
// row of one chunk repeats none of another's (each holds its left row's
// values): so the rows are the step's, in its order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/tuning.h"
#include "engine/store.h"
#include "spill/merge.h"

namespace natjoin {

class ChunkStep final : public RowOut {
 public:
  // Joins rows of attributes `lattrs` with `right`, a table taken over (no
  // later step reads it), into `out`; a chunk is joined once its rows cost
  // `chunk` bytes held (memorypolicy::heldcost()). `natural`: the two share
  // an attribute. Requires chunk > 0.
  ChunkStep(std::vector<Attribute> lattrs, Table right, bool natural, std::uint64_t chunk, const Tuning& tuning,
            RowOut& out);

  void row(std::uint64_t, std::uint64_t, Cells cells) override;
  // Joins the rows gathered since the last chunk.
  void flush();

 private:
  Store held_;  // the chunk, then the right table
  std::vector<std::uint64_t> lplaces_;
  std::vector<std::uint64_t> rplaces_;
  bool natural_;
  std::uint64_t chunk_;
  std::uint64_t rank_ = 0;
  const Tuning& tuning_;
  RowOut& out_;
};

}  // namespace natjoin
