// The join engine: the join steps that combine the running result with the
// next named table, from left to right.
//
// A step joins on every pair of attributes the two operands share (same
// declaration, blanks aside), or forms their Cartesian product when they
// share none; its rows come left row major, right row minor, and of equal
// rows only the first stays. Values are never copied: the running result is
// a Relation of row numbers into the stored tables.
//
// Order and repeats. Every way natjoin's result is computed (these steps on
// one thread or several, the join that goes on from disk past memory in
// src/steps/steploop.h, the SQL scripts, the Dask script) gives the same
// rows in the same order, for this reason. Let J_k be the join of the first
// k named tables with no repeat removed, each row tagged with its tuple of
// positions (one per table) and ordered by that tuple, lexicographically:
// left row major, right row minor, at every step. The result R_k is the
// first of each set of equal rows of J_k, in the order of those firsts. For
// k = 1 nothing is removed (a single named table is written as it stands).
// For a step, a row v of the join of R_k with table k+1 is a left row u (a
// prefix of v) and a right row w, and whether u and w join depends only on
// their values. So the first row equal to v in J_{k+1} pairs the first row
// equal to u in J_k (the smallest left tuple) with the first row of table
// k+1 equal to w (the smallest right position): R_k holds that u, and a step
// reads the right table without its repeats, so it makes that pair. Pairs
// are made left row major, right row minor, the order of their tuples.
// Hence repeats can be removed at the end, keeping per distinct row the
// least tuple and ordering by it (the SQL scripts), or after every step
// keeping the least key (the Dask script), or, as these steps do, never made:
// a step's row holds its whole left row, and every right value either stands
// in it or equals a left value, so two equal rows of a step come from equal
// left rows and equal right rows; with the operands kept free of repeats (a
// step passes over its right table's repeats and, in the first step, its
// left one's), no step makes two equal rows.
//
// A natural join step over Tuning::parallelfrom operand rows or more runs on
// Tuning::threads threads; its rows, their order and the repeats removed are
// the same as on one. Allocation failure on any thread comes out as
// std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/meter.h"
#include "base/tuning.h"
#include "engine/relation.h"
#include "engine/store.h"

namespace natjoin {

// The engine's working space, kept from step to step (hash slots, tables'
// distinct rows); only the engine knows what it holds.
struct JoinSpace;

// The columns of a step, from its operands' attribute texts: every left
// attribute pairs with every right one of the same text (they are shared),
// by left column, then right column; the step's rows hold the left
// attributes, then the right ones that pair with none. Every path that
// joins, and the query's warnings, take them from here (the SQL plan keeps
// a copy of its own, sql/sqlplan.h, to stand apart from the engine).
struct StepColumns {
  std::vector<std::size_t> left;   // left columns of the shared pairs
  std::vector<std::size_t> right;  // the matching right columns
  std::vector<std::size_t> added;  // the right columns the step's rows add, in order

  // Whether the step joins on shared attributes, rather than forming a
  // product.
  bool natural() const { return !left.empty(); }
};
StepColumns stepcolumns(const std::vector<std::string_view>& left, const std::vector<std::string_view>& right);
StepColumns stepcolumns(const std::vector<Attribute>& left, const std::vector<Attribute>& right);

// The attributes of a step's rows, its operands' being `left` and `right`.
std::vector<Attribute> joinedattrs(const std::vector<Attribute>& left, const std::vector<Attribute>& right);

// What the join engine keeps from step to step of a join order. One thread
// runs the steps; the threads a step starts are its own and end with it.
struct Join {
  Join();
  Join(Join&&) noexcept;
  Join& operator=(Join&&) noexcept;
  ~Join();

  std::vector<std::int64_t> joinorder;  // table numbers in the order the query line names them
  Relation result;                      // the running result
  Relation work;                        // rows combined by the current step
  StepColumns columns;                  // of the current step
  Meter* meter = nullptr;               // told of the rows each step makes, when set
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
