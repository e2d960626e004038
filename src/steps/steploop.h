// The join of the named tables, step by step from left to right, holding
// what fits in memory and going on from disk past it: one loop over the
// steps, whether everything is held or nothing.
//
// A step whose operands are held and whose working space fits beside them
// is joined by the engine's step on row numbers (engine/join.h); its rows
// are kept as tuples while they fit, and flow on as texts past that
// (steps/rowforms.h). Every other step spills (steps/spilledstep.h): its
// operands are partitioned, each pair of parts joined in memory, and what
// the pairs make merged into the step's order. Once a step's rows are on
// file, later steps read them from there; a later step whose right table is
// held whole and small takes them in chunks as they come
// (steps/chunks.h). The last step's rows go to the result as they are made.
// Each step is planned once, from the room it has when it begins
// (memorypolicy::StepPlan). So the result is the engine's, row for row,
// wherever the loop passed from memory to disk.
#pragma once

#include <cstdint>
#include <vector>

#include "base/meter.h"
#include "base/tuning.h"
#include "engine/store.h"
#include "io/writer.h"
#include "spill/records.h"
#include "spill/tempfile.h"

namespace natjoin {

// The tables a query reads: the rows each holds in the store, then, per
// table, the rows past them on file.
class HeldTables {
 public:
  // `overflow`: per table of `store`, the rows past its held ones (none at
  // all: every table is held whole). Requires one segment a table, or none.
  HeldTables(Store& store, std::vector<Segment> overflow);

  Store& store;
  const std::vector<Segment> overflow;  // one a table, a segment of no rows where it is held whole
};

// Joins the tables of `joinorder` from left to right into `out`, through
// its head, its rows and its end; a single named table is written as it
// stands. Each step holds what its plan allows besides the tables' held
// rows, which are given back once no later step reads them; the temporary
// files go to `directory`. `meter`, when set, is told of each phase.
// Throws TempFailure when a temporary file fails, and std::bad_alloc when
// memory runs out all the same.
void jointables(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
                const TempDirectory& directory, ResultWriter& out, Meter* meter);

}  // namespace natjoin
