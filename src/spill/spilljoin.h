// The join of the named tables, step by step from left to right, holding
// what fits in memory and going on from disk past it: one loop over the
// steps, whether everything is held or nothing.
//
// A step whose operands are held and whose working space fits beside them
// is the one-part case: the engine's step joins them on row numbers
// (engine/join.h), and its rows are kept as row numbers while they fit,
// written to a temporary file past that (rows in their order, each ranked
// by it). Every other step's operands are partitioned on the hash of the
// attributes they share, so that rows that join meet in one part, and equal
// rows too; each pair of parts is joined in memory by the engine's own
// step (where the run has two threads, two pairs at once, each on a thread
// of its own and in half the room), and each row made carries its left
// row's rank and its right row's position. A pair too large to hold (a value shared by more rows than fit)
// is split again by the hash of whole rows into blocks, each block of the
// one joined with each block of the other; a product is such blocks from
// the start. Every pair's rows come ordered by (rank, position), so a merge
// of them gives the step's rows in the order the one-part step makes them,
// which ranks the next step's left rows. Once a step's rows are on file,
// later steps read them from there; a later step whose right table is held
// whole and small takes them in chunks as they come. The last step's rows
// go to the result as they are made. So the result is the engine's, row for
// row, wherever the loop passed from memory to disk.
#pragma once

#include <cstdint>
#include <vector>

#include "base/meter.h"
#include "base/tuning.h"
#include "engine/store.h"
#include "io/writer.h"
#include "spill/records.h"

namespace natjoin {

// The named tables: the rows each holds in `store`, then, per table, the
// rows past them in `overflow` (none: a segment of no rows).
struct HeldTables {
  Store& store;
  std::vector<Segment> overflow;
};

// Joins the tables of `joinorder` from left to right into `out`, through
// its head, its rows and its end; a single named table is written as it
// stands. Holds at once what memorypolicy allows a step besides the
// tables' held rows, which it gives back once no later step reads them;
// the temporary files go to `directory`. `meter`, when set, is told of
// each phase. Throws TempFailure when a temporary file fails, and
// std::bad_alloc when memory runs out all the same.
void jointables(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
                const TempDirectory& directory, ResultWriter& out, Meter* meter);

}  // namespace natjoin
