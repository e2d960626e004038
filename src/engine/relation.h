// A relation built from stored tables without copying a value: each row is a
// tuple of row numbers, one for every table that contributes attributes.
//
// A relation is valid only while the Store it was built from lives unchanged.
// Any number of threads may read one at once while none changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/flat.h"
#include "engine/store.h"

namespace natjoin {

// Where an attribute's values come from: value `col` of the stored row that a
// relation row holds for operand `operand`.
struct Column {
  std::uint32_t operand;
  std::uint32_t col;
};

struct Relation {
  std::vector<std::int64_t> operands;  // table number of each contributing operand
  std::vector<Column> cols;            // one per attribute, in attribute order
  Flat<std::uint32_t> rowids;          // row r, operand k: rowids[r * operands.size() + k]
  bool distinct = false;               // no two rows are equal value by value
  // Set when the relation is its one operand's stored rows as they are, row r
  // being stored row r: their number. rowids is empty then, and tuples()
  // gives the row numbers of any rows asked for.
  std::optional<std::size_t> stored;

  std::size_t width() const { return operands.size(); }
  std::size_t count() const {
    if (stored) return *stored;
    return operands.empty() ? 0 : rowids.size() / operands.size();
  }
  // Number of the last row; -1 when there is none.
  std::int64_t last() const { return static_cast<std::int64_t>(count()) - 1; }
  // The stored rows that operand k's row numbers index.
  const Rows& rowsof(const Store& store, std::size_t k) const {
    return store.tables[static_cast<std::size_t>(operands[k])].rows;
  }
  const Attribute& attribute(const Store& store, std::size_t attr) const;
  std::string_view value(const Store& store, std::size_t row, std::size_t attr) const;
  // The tuples of rows from .. from+n-1, width() entries each: where they
  // are, or, for stored rows, written to `numbers`.
  const std::uint32_t* tuples(std::size_t from, std::size_t n, Flat<std::uint32_t>& numbers) const;
};

// Consecutive attributes of a relation that are consecutive values of one
// operand's stored rows: values col .. col + count - 1 of the row that
// operand's row number names, which its Rows pool keeps as one text with
// the commas between them. A row of the relation is its spans' texts, in
// order.
struct Span {
  const Rows* rows;
  std::uint32_t operand;
  std::uint32_t col;
  std::uint32_t count;

  // Its text in the row whose tuple is `tuple`: the values, each followed
  // by a comma. This is how every writer turns a tuple into text.
  std::string_view cells(const std::uint32_t* tuple) const { return rows->cells(tuple[operand], col, count); }
};

// The spans of `shape`'s attributes, in order, `store` holding its tables.
std::vector<Span> spans(const Relation& shape, const Store& store);

// What takes a relation's rows as they are made, so that they need not all
// be held: begin() once with the relation's columns and no rows, then take()
// with the next rows, in order, as long as there are any and it wants more.
class RowSink {
 public:
  virtual void begin(const Relation& shape) = 0;
  // Returns whether it wants more rows: false once it cannot keep them (an
  // output that failed), so that none are made in vain. The rows are
  // emptied after, so a sink may move their row numbers out rather than
  // copy them.
  virtual bool take(Relation& rows) = 0;

 protected:
  ~RowSink() = default;
};

}  // namespace natjoin
