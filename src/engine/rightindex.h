// The right operand of a natural join step, its rows grouped by their key in
// a hash table: each group a chain of row numbers in increasing order.
//
// A slot holds its group's first row; the flag bit of its tag (tagflag) is
// set when the group has more than one row, and then next() leads from each
// row of the group to the one after it. The table may be built in `parts`
// parts (a power of two), each by a thread of its own. Once built, its
// const methods may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/flat.h"
#include "engine/hashtable.h"
#include "engine/key.h"
#include "engine/store.h"

namespace natjoin {

class RightIndex {
 public:
  // An index of rows of `rows` by `key`, its hash table in `space`.
  RightIndex(const Rows& rows, const Key& key, HashSpace& space, std::size_t parts);

  // Adds the rows of `rowlist`, distinct and in increasing order.
  void add(const Flat<std::uint32_t>& rowlist);
  // Adds every row, dropping repeats: equal rows share their group, so each
  // new row is compared with its group's rows only. Returns false, leaving
  // the index unusable, when a group grows past `chainlimit` rows, where
  // finding the table's distinct rows first costs less.
  bool addall();

  const HashTable& table() const { return table_; }
  // The row after `row` in its group, or endofchain; for groups of several rows.
  std::uint32_t next(std::uint32_t row) const { return next_[row]; }
  void prefetchnext(std::uint32_t row) const { __builtin_prefetch(next_.data() + row); }

  static constexpr std::size_t chainlimit = 16;

 private:
  static constexpr std::uint32_t toolong = endofchain - 1;  // never a row number

  template <class RowAt>
  bool addrows(std::size_t n, const RowAt& rowat, bool dropping);
  enum class Filled { done, toolong, crowded };  // a part's rows added; a group too long; the part too full
  template <class RowAt>
  Filled addpart(std::size_t part, std::size_t n, const RowAt& rowat, bool dropping);
  std::uint32_t withoutcopy(std::uint32_t head, std::uint32_t row, bool single);

  const Rows& rows_;
  const Key& key_;    // the rows' key
  const Key rowkey_;  // the whole rows, to tell repeats
  HashTable table_;
  std::size_t parts_;         // of the table, each filled by a thread of its own
  Flat<std::uint32_t> next_;  // per row added to a group of several: the group's next row
};

}  // namespace natjoin
