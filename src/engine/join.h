// The join engine: the join steps that combine the running result with the
// next named table, from left to right.
//
// A step joins on every pair of attributes the two operands share (same
// declaration, blanks aside), or forms their Cartesian product when they
// share none; its rows come left row major, right row minor, and of equal
// rows only the first stays. Values are never copied: the running result is
// a Relation of row numbers into the stored tables.
//
// Duplicate rows are removed by keeping the operands duplicate-free: a step
// passes over the repeats of its right table and, in the first step, of its
// left one, keeping first occurrences in input order. Why that suffices is
// stated at joinstep(). A natural join step over Tuning::parallelfrom operand
// rows or more runs on Tuning::threads threads; its rows, their order and the
// repeats removed are the same as on one. Allocation failure on any thread
// comes out as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/meter.h"
#include "base/tuning.h"
#include "engine/relation.h"
#include "engine/store.h"

namespace natjoin {

// The engine's working space, kept from step to step (hash slots, tables'
// distinct rows); only the engine knows what it holds.
struct JoinSpace;

// Everything the join engine keeps for one run. One thread runs the steps;
// the threads a step starts are its own and end with it.
struct Join {
  Join();
  Join(Join&&) noexcept;
  Join& operator=(Join&&) noexcept;
  ~Join();

  std::vector<std::int64_t> joinorder;    // table numbers in the order the query line names them
  Relation result;                        // the running result
  Relation work;                          // rows combined by the current step
  std::vector<std::int64_t> commonleft;   // left positions of the shared attribute pairs
  std::vector<std::int64_t> commonright;  // the matching right positions
  Meter* meter = nullptr;                 // told of the rows each step makes, when set
  std::unique_ptr<JoinSpace> space;
};

// Makes the first table of the join order the running result; joinorder must
// not be empty.
void startresult(const Store& store, Join& join);

// Combines the running result with table joinorder[s] into join.work; s is
// at least 1. With a sink, the rows go to it as they are made, in batches of
// about Tuning::batchrows, until it wants no more, and join.work keeps only
// their columns.
void joinstep(const Store& store, Join& join, std::size_t s, const Tuning& tuning, RowSink* sink = nullptr);

// Makes join.work the running result and empties the work area.
void promoteresult(const Store& store, Join& join);

}  // namespace natjoin
