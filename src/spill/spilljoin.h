// The join of the named tables when they do not fit in memory: the same
// steps as engine/join.h, each on operands spread over temporary files.
//
// A step's operands are partitioned on the hash of the attributes they
// share, so that rows that join meet in one part, and equal rows too; each
// pair of parts is joined in memory by the engine's own step, and each row
// made carries its left row's rank and its right row's position. A pair too
// large to hold (a value shared by more rows than fit) is split again by
// the hash of whole rows into blocks, each block of the one joined with
// each block of the other; a product is such blocks from the start. Every
// pair's rows come ordered by (rank, position), so a merge of them gives
// the step's rows in the order the in-memory step makes them, which ranks
// the next step's left rows. The last step's rows go to the result as the
// merge gives them. So the result is the in-memory one, row for row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/meter.h"
#include "base/tuning.h"
#include "engine/store.h"
#include "spill/records.h"

namespace natjoin {

// Where the result goes: its attributes, then its rows in order, each as
// its values followed by commas, then its end.
class ResultSink {
 public:
  virtual void head(const std::vector<Attribute>& attrs) = 0;
  virtual void row(std::string_view cells) = 0;
  virtual void end() = 0;

 protected:
  ~ResultSink() = default;
};

// The tables of a run: the rows each holds in `store`, then, per table, the
// rows past them in `overflow` (none: a segment of no rows).
struct HeldTables {
  Store& store;
  std::vector<Segment> overflow;
};

// Joins the tables of `joinorder` from left to right into `out`, as the
// in-memory steps would, holding at once memorypolicy::stepshare() of the
// room besides the tables' held rows, which it gives back once
// no later step reads them; the temporary files go to `directory`. A single
// named table is written as it stands. Throws TempFailure when a temporary
// file fails.
void spilljoin(HeldTables& tables, const std::vector<std::int64_t>& joinorder, const Tuning& tuning,
               const TempDirectory& directory, ResultSink& out, Meter* meter);

}  // namespace natjoin
