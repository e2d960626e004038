// Reading a relation's attributes and values through its row-number tuples.
#include "relation.h"

#include <cassert>

namespace natjoin {

const Attribute& Relation::attribute(const Store& store, std::size_t attr) const {
  assert(attr < cols.size());
  const Column& c = cols[attr];
  return store.tables[static_cast<std::size_t>(operands[c.operand])].attrs[c.col];
}

std::string_view Relation::value(const Store& store, std::size_t row, std::size_t attr) const {
  assert(row < count() && attr < cols.size());
  const Column& c = cols[attr];
  return rowsof(store, c.operand).value(rowids[row * width() + c.operand], c.col);
}

}  // namespace natjoin
