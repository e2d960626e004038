// Reading a relation's attributes and values through its row-number tuples.
#include "engine/relation.h"

#include <cassert>
#include <numeric>

namespace natjoin {

const Attribute& Relation::attribute(const Store& store, std::size_t attr) const {
  assert(attr < cols.size());
  const Column& c = cols[attr];
  return store.tables[static_cast<std::size_t>(operands[c.operand])].attrs[c.col];
}

// A stored relation's row is its own row number; otherwise rowids holds width() entries per row,
// so at width 3, row 2 and operand 1 read rowids[7].
std::string_view Relation::value(const Store& store, std::size_t row, std::size_t attr) const {
  assert(row < count() && attr < cols.size());
  const Column& c = cols[attr];
  const std::size_t storedrow = stored ? row : rowids[row * width() + c.operand];
  return rowsof(store, c.operand).value(storedrow, c.col);
}

// The pointer leads into rowids or into numbers, so it lasts only while that array is unchanged.
// For a stored relation, from 5 and n 3 write 5, 6, 7.
const std::uint32_t* Relation::tuples(std::size_t from, std::size_t n, Flat<std::uint32_t>& numbers) const {
  assert(from + n <= count());
  if (!stored) return rowids.data() + from * width();
  numbers.clear();
  std::uint32_t* const first = numbers.extend(n);
  std::iota(first, first + n, static_cast<std::uint32_t>(from));
  return first;
}

// Merges only neighbours in cols, keeping their order: operand 0's columns 2 and 3, then operand
// 1's column 0, give spans of 2 and 1.
std::vector<Span> spans(const Relation& shape, const Store& store) {
  std::vector<Span> spans;
  for (const Column& c : shape.cols) {
    if (!spans.empty() && spans.back().operand == c.operand && spans.back().col + spans.back().count == c.col)
      ++spans.back().count;
    else
      spans.push_back({&shape.rowsof(store, c.operand), c.operand, c.col, 1});
  }
  return spans;
}

}  // namespace natjoin
