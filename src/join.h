// The join engine: the query line's join order, and the join steps that
// combine the running result with the next named table.
//
// A relation here never copies a value: each of its rows is a tuple of row
// numbers into the stored tables, one for every operand that contributes
// attributes, so a relation is valid only while the Store it was built from
// lives unchanged.
//
// Duplicate rows are removed by keeping the operands duplicate-free: a join
// step passes over the repeats of its right table and, in the first step, of
// its left one, keeping first occurrences in input order. Why that suffices
// is stated at joinstep().
//
// A natural join step over Join::parallelfrom operand rows or more runs on
// two threads; its rows, their order and the repeats removed are the same as
// on one. Allocation failure on either thread comes out as std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "flat.h"
#include "store.h"

// Fuzz builds set it to 0, so that every step takes the two-thread path.
#ifndef NATJOIN_PARALLEL_FROM
#define NATJOIN_PARALLEL_FROM (std::size_t{1} << 16)
#endif

namespace natjoin {

// Where an attribute's values come from: value `col` of the stored row that a
// relation row holds for operand `slot`.
struct Column {
  std::uint32_t slot;
  std::uint32_t col;
};

struct Relation {
  std::vector<std::int64_t> operands;  // table number of each contributing operand
  std::vector<Column> cols;            // one per attribute, in attribute order
  Flat<std::uint32_t> rowids;          // row r: rowids[r * operands.size() + slot]
  bool distinct = false;               // no two rows are equal value by value

  std::size_t width() const { return operands.size(); }
  std::size_t count() const { return operands.empty() ? 0 : rowids.size() / operands.size(); }
  // Number of the last row; -1 when there is none.
  std::int64_t last() const { return static_cast<std::int64_t>(count()) - 1; }
  const Attribute& attribute(const Store& store, std::size_t attr) const;
  std::string_view value(const Store& store, std::size_t row, std::size_t attr) const;
};

// A slot of the join's open-addressing hash tables: the high half of an
// entry's hash (its lowest bit aside) and the entry's row number plus one
// (0 marks a free slot).
struct Slot {
  std::uint32_t tag;
  std::uint32_t entry;
};

// Everything the join engine keeps for one run.
struct Join {
  std::vector<std::int64_t> joinorder;    // table numbers in the order the query line names them
  Relation result;                        // the running result
  Relation work;                          // rows combined by the current step
  std::vector<std::int64_t> commonleft;   // left positions of the shared attribute pairs
  std::vector<std::int64_t> commonright;  // the matching right positions
  // Per table, its distinct rows once a step has needed them.
  std::vector<std::optional<Flat<std::uint32_t>>> distinct;
  Flat<Slot> slots;  // the hash table a step is building, reused by the next
  // Operand rows (left plus right) from which a natural join step runs on
  // two threads; below it, threads cost more than they save.
  std::size_t parallelfrom = NATJOIN_PARALLEL_FROM;
};

// Appends to joinorder every table whose name the query line names, in the
// line's order; a name that several tables carry adds all of them. Names are
// the texts after the first "(" ended by ",", ")" or the end of the line.
void parsequery(std::string_view queryline, const Store& store, Join& join);

// Makes the first table of the join order the running result; joinorder must
// not be empty.
void startresult(const Store& store, Join& join);

// Combines the running result with table joinorder[s] into join.work.
void joinstep(const Store& store, Join& join, std::size_t s);

// Makes join.work the running result and empties the work area.
void promoteresult(const Store& store, Join& join);

// The rows of `rows` that differ from every earlier row, in order; `slots`
// is working space.
Flat<std::uint32_t> distinctrows(const Rows& rows, Flat<Slot>& slots);

}  // namespace natjoin
