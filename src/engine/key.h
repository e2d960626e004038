// The key of a join: the values of a row that a step hashes and compares, for
// either operand, and for whole rows when repeats are removed.
//
// A row is given as its tuple of row numbers, one per operand (a stored
// table's row is a tuple of one). When the key's values are consecutive
// cells of one operand, they are one text in its pool, each followed by its
// comma, and are hashed and compared whole; otherwise value by value. Two
// keys that are compared with each other are both whole or both not, so
// that equal values hash alike.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/hash.h"
#include "engine/store.h"

namespace natjoin {

// Where one value of a key lies: column `col` of the stored rows that tuple
// entry `operand` numbers.
struct KeyColumn {
  const Rows* rows;
  std::uint32_t operand;
  std::uint32_t col;
};

// A Key only reads: its methods may run on several threads at once.
class Key {
 public:
  // The values at `columns`, in order; whole only if consecutive().
  Key(std::vector<KeyColumn> columns, bool whole)
      : first_(columns.at(0)), size_(columns.size()), whole_(whole), columns_(std::move(columns)) {
    assert(!whole_ || consecutive(columns_));
  }
  // Every value of the rows of `rows`, whole.
  static Key rowsof(const Rows& rows) { return Key({{&rows, 0, 0}, rows.width()}); }
  // Whether the columns are consecutive cells of one operand.
  static bool consecutive(const std::vector<KeyColumn>& columns) {
    for (std::size_t p = 1; p < columns.size(); ++p)
      if (columns[p].rows != columns[0].rows || columns[p].operand != columns[0].operand ||
          columns[p].col != columns[0].col + p)
        return false;
    return true;
  }

  bool whole() const { return whole_; }
  std::size_t size() const { return size_; }
  // The key's values of `tuple` as one text, each followed by ","; whole() only.
  std::string_view text(const std::uint32_t* tuple) const {
    return first_.rows->cells(tuple[first_.operand], first_.col, size_);
  }
  // The key's value p of `tuple`.
  std::string_view value(const std::uint32_t* tuple, std::size_t p) const {
    const KeyColumn& column = columns_[p];
    return column.rows->value(tuple[column.operand], column.col);
  }
  [[gnu::always_inline]] std::uint64_t hash(const std::uint32_t* tuple) const {
    if (whole_) return hashvalue(text(tuple), hashseed);
    std::uint64_t hash = hashseed;
    for (std::size_t p = 0; p < size_; ++p) hash = hashvalue(value(tuple, p), hash);
    return hash;
  }
  // Asks for what reading the key of `tuple` needs: at stage 0 the values'
  // offsets, at stage 1 (once those have come) their bytes.
  [[gnu::always_inline]] void prefetch(const std::uint32_t* tuple, int stage) const {
    if (whole_) return prefetch(first_, tuple, stage);
    for (const KeyColumn& column : columns_) prefetch(column, tuple, stage);
  }

 private:
  // A key whose every column lies in `rows`, all `width` of them, whole.
  Key(KeyColumn first, std::size_t width) : first_(first), size_(width), whole_(true), columns_{first} {
    for (std::uint32_t c = 1; c < width; ++c) columns_.push_back({first.rows, 0, c});
  }

  KeyColumn first_;                 // columns_[0], kept at hand
  std::size_t size_;                // values in the key
  bool whole_;                      // hashed and compared as one text
  std::vector<KeyColumn> columns_;  // where each value lies

  [[gnu::always_inline]] static void prefetch(const KeyColumn& column, const std::uint32_t* tuple, int stage) {
    if (stage == 0)
      column.rows->prefetchoffset(tuple[column.operand], column.col);
    else
      __builtin_prefetch(column.rows->value(tuple[column.operand], column.col).data());
  }
};

// Whether key a of tuple ta and key b of tb hold equal values; a and b must
// be both whole or both not, with as many values.
[[gnu::always_inline]] inline bool samekey(const Key& a, const std::uint32_t* ta, const Key& b,
                                           const std::uint32_t* tb) {
  assert(a.whole() == b.whole() && a.size() == b.size());
  if (a.whole()) return sametext(a.text(ta), b.text(tb));
  for (std::size_t p = 0; p < a.size(); ++p)
    if (!sametext(a.value(ta, p), b.value(tb, p))) return false;
  return true;
}

}  // namespace natjoin
