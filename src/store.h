// The data model of one run: the stored tables read from the input, and the
// flat row storage they share with the join engine.
//
// Texts are byte strings compared exactly. A table's rows live in one Rows
// block (all value bytes in one string, one offset per value), so reading a
// row costs no allocation and a million rows are three memory blocks.
//
// Invariants: every table has at least one attribute; once the input is read,
// a table is never changed again, so views into it stay valid until the
// Store is destroyed.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flat.h"

namespace natjoin {

// The input line the tables start on, counted from 1: the first line is the
// query, and the second is not part of the input.
inline constexpr std::uint64_t firsttableline = 3;

// One attribute declaration of a table header.
struct Attribute {
  std::string text;         // the declaration with every blank removed: its identity
  std::string declaration;  // as written in the header; the head line shows it
};

// Rows of a fixed width, stored flat. The layout, kept by this class and by
// RowAppender alone:
//
//   pool:    1,x,22,y,        every value followed by a "," (values hold none)
//   starts:  0 4 9            where each row starts, then the pool's size
//   ends:    2 4 3 5          per cell: where its value ends, after its
//                             comma, counted from its row's start
//
// Value (row, col) runs from where value col-1 ends (its row's start for the
// first) up to its own end, less its comma. So the values of consecutive
// cells form one text that can be hashed, compared and written whole. Row
// starts are kept in 32 bits and `wraps` records where they pass a multiple
// of 2^32: a table may hold any amount of text. Ends take one byte each while
// every row is shorter than 256 bytes, and four from the first longer row on
// (a row of 4 GiB or more is refused as memory is). So a typical table pays
// one byte per value and four per row.
// Its const methods may run on several threads at once while no thread
// adds to it.
class Rows {
 public:
  Rows() { starts_.push_back(0); }

  std::size_t width() const { return width_; }
  std::size_t count() const { return starts_.size() - 1; }
  // Where row r starts in the pool; rowstart(count()) is the pool's size.
  std::uint64_t rowstart(std::size_t r) const {
    std::uint64_t high = 0;
    if (!wraps_.empty())
      high = static_cast<std::uint64_t>(std::upper_bound(wraps_.begin(), wraps_.end(), r) - wraps_.begin());
    return high << 32 | starts_[r];
  }
  std::string_view value(std::size_t row, std::size_t col) const {
    assert(row < count() && col < width_);
    const std::size_t cell = row * width_ + col;
    const std::uint32_t begin = col == 0 ? 0 : end(cell - 1);
    return {pool_.data() + rowstart(row) + begin, end(cell) - 1 - begin};
  }
  // The values of `n` consecutive cells from (row, col), each followed by ",".
  std::string_view cells(std::size_t row, std::size_t col, std::size_t n) const {
    assert(row < count() && n >= 1 && col + n <= width_);
    const std::size_t cell = row * width_ + col;
    const std::uint32_t begin = col == 0 ? 0 : end(cell - 1);
    return {pool_.data() + rowstart(row) + begin, end(cell + n - 1) - begin};
  }
  // Asks the processor to bring the offsets of (row, col) into its cache.
  void prefetchoffset(std::size_t row, std::size_t col) const {
    __builtin_prefetch(starts_.data() + row);
    const std::size_t cell = row * width_ + col;
    if (wide_)
      __builtin_prefetch(wideends_.data() + cell);
    else
      __builtin_prefetch(narrowends_.data() + cell);
  }

  // Empties the block and sets its width, at least 1.
  void clear(std::size_t width);
  // Appends `value` as the next cell; every width() cells make a row.
  void addvalue(std::string_view value);
  // Appends every row of `other`, which must have the same width.
  void append(const Rows& other);
  // Gives back the room that growth left beyond the rows held.
  void shrink() {
    pool_.shrink();
    starts_.shrink();
    narrowends_.shrink();
    wideends_.shrink();
  }
  // Records that the next row starts at pool offset `offset`; offsets never
  // decrease. The low-level step of ending a row.
  void startrowat(std::uint64_t offset) {
    while (wraps_.size() < (offset >> 32)) wraps_.push_back(starts_.size());
    starts_.push_back(static_cast<std::uint32_t>(offset));
  }

 private:
  friend class RowAppender;

  // Where cell i's value ends, after its comma, counted from its row's start.
  std::uint32_t end(std::size_t i) const { return wide_ ? wideends_[i] : narrowends_[i]; }
  // Makes room for the ends of a row of at most `bytes` bytes: a byte each,
  // or four from the first row that needs them on.
  void extendends(std::uint64_t bytes);
  // Holds every end in four bytes.
  void widen();

  std::size_t width_ = 1;           // values per row
  Flat<char> pool_;                 // every value of every row and its ",", row-major
  Flat<std::uint32_t> starts_;      // low 32 bits of each row's start, then the pool's size
  std::vector<std::size_t> wraps_;  // per multiple of 2^32 passed, the index of the first start past it
  bool wide_ = false;               // a row of 256 bytes or more is held: ends take four bytes
  Flat<std::uint8_t> narrowends_;   // each cell's end, while no row is wide
  Flat<std::uint32_t> wideends_;    // each cell's end, once one is
};

// One row added in place, for the splitters that write a row's bytes without
// a call per value. It makes room for the row's values and commas, which the
// splitter writes from first() on, keeping its own cursor; the end of each
// value (after its comma) is recorded in turn, by its place or by its
// offset from first(). finish() keeps the row with exactly width values; a
// RowAppender that ends unfinished adds nothing. One thread uses it, and no
// other touches its Rows meanwhile.
class RowAppender {
 public:
  // Room for a row of at most `longest` bytes of values and commas, and for
  // `slack` bytes past it that the splitter may write over.
  RowAppender(Rows& rows, std::size_t longest, std::size_t slack = 0)
      : rows_(rows), start_(rows.pool_.size()), firstcell_(rows.width_ * rows.count()) {
    assert(rows.narrowends_.size() + rows.wideends_.size() == firstcell_);
    first_ = rows.pool_.extend(longest + slack);
    rows.extendends(longest);
    if (rows.wide_)
      wide_ = rows.wideends_.data() + firstcell_;
    else
      narrow_ = rows.narrowends_.data() + firstcell_;
  }
  RowAppender(const RowAppender&) = delete;
  RowAppender& operator=(const RowAppender&) = delete;
  ~RowAppender() {
    if (!finished_) abandon();
  }

  // Where the row's bytes go.
  char* first() const { return first_; }
  // Records that value j ends at `at`; values are recorded in order, j < width.
  void endvalue(std::size_t j, const char* at) { endat(j, offset(at)); }
  // The offset of `at`, a position in the row's room, from first().
  std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - first_); }
  // Records that value j ends `offset` bytes after first().
  void endat(std::size_t j, std::uint32_t offset) {
    assert(j < rows_.width_);
    if (wide_ != nullptr)
      wide_[j] = offset;
    else
      narrow_[j] = static_cast<std::uint8_t>(offset);
  }
  // Ends the row, whose bytes so far end at `at`, after `values` values:
  // empty ones up to the width, then keeps its bytes.
  void finish(std::size_t values, char* at) {
    for (; values < rows_.width_; ++values) {
      *at++ = ',';
      endvalue(values, at);
    }
    const std::uint64_t end = start_ + static_cast<std::uint64_t>(at - first_);
    rows_.pool_.truncate(end);
    rows_.startrowat(end);
    finished_ = true;
  }

 private:
  // Takes back what the row added.
  void abandon();

  Rows& rows_;
  std::uint64_t start_;             // the pool's size before the row
  char* first_;                     // where the row's bytes begin
  std::size_t firstcell_;           // the index of the row's first cell
  std::uint8_t* narrow_ = nullptr;  // where the row's ends go, if its Rows keeps them in a byte
  std::uint32_t* wide_ = nullptr;   // or else in four
  bool finished_ = false;
};

// One table declared by a header line.
struct Table {
  std::string name;              // every character before the header's first "("
  std::vector<Attribute> attrs;  // declaration order; size() is the attribute count
  Rows rows;                     // completed rows, input order
};

// Every table of the input, in declaration order (a table's number is its
// index). Once read, any number of threads may read it at once.
struct Store {
  std::vector<Table> tables;
  // Number of the most recently declared table; -1 before the first header.
  std::int64_t lasttable() const { return static_cast<std::int64_t>(tables.size()) - 1; }
  // Table number t, 0 <= t <= lasttable().
  const Table& table(std::int64_t t) const {
    assert(t >= 0 && t <= lasttable());
    return tables[static_cast<std::size_t>(t)];
  }
};

// Sets every entry to -1, the "none" mark of an index.
void reset(std::span<std::int64_t> values);

}  // namespace natjoin
