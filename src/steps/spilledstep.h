// A step that goes on from disk: its operands spread over parts by the
// hash of the attributes they share, so that rows that join meet in one
// part, and equal rows too; each pair of parts joined in memory by the
// engine's own step, on a lane; and the merge of what the lanes make.
//
// Each row a pair makes carries its left row's rank and its right row's
// position. A pair too large to hold (a value shared by more rows than
// fit) is split again by the hash of whole rows into blocks, each block of
// the one joined with each block of the other; a product is such blocks
// from the start. Every pair's rows come ordered by (rank, position), so a
// merge of them gives the step's rows in the order the engine's step makes
// them (engine/join.h, "Order and repeats"), which ranks the next step's
// left rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/memorypolicy.h"
#include "base/meter.h"
#include "base/tuning.h"
#include "engine/join.h"
#include "spill/merge.h"
#include "spill/source.h"
#include "spill/tempfile.h"
#include "steps/rowforms.h"

namespace natjoin {

// What a spilled step works with besides its operands: its plan, the run's
// tuning and temporary directory, and the meter (none: not shown) with the
// step's number of the steps.
struct StepSetting {
  const memorypolicy::StepPlan& plan;
  const Tuning& tuning;
  const TempDirectory& directory;
  Meter* meter;
  std::uint32_t step;
  std::uint32_t steps;
};

// Joins `left` with the rows `right` of a table of attributes `rattrs`,
// over `columns`, into `out`, in the engine's order. Operands that fit the
// plan's share together are held and joined as one pair; others are
// partitioned, after which `left` is emptied (its file given back) and
// `partitioned` is called, so that the tables no later step reads are
// given back before the pairs are held.
void spilledstep(const StepSetting& at, Operand& left, const std::vector<Attribute>& rattrs, const Source& right,
                 const StepColumns& columns, const std::function<void()>& partitioned, RowOut& out);

}  // namespace natjoin
