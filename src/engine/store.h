// The data model of one run: the stored tables read from the input, and the
// flat row storage they share with the join engine.
//
// Texts are byte strings compared exactly. A table's rows live in one Rows
// block (all value bytes in one string, one head per row saying where they
// are), so reading a row costs no allocation and a million rows are a few
// memory blocks.
//
// Invariants: every table has at least one attribute; once the input is
// read, a table is only read, until the step loop gives its rows back (no
// later step reads them) or takes it over whole (a step whose left rows
// flow in chunks): views into it stay valid until then.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/flat.h"

namespace natjoin {

// The input line the tables start on, counted from 1: the first line is the
// query, and the second is not part of the input.
inline constexpr std::uint64_t firsttableline = 3;

// `text` with every blank (the space, nothing else) removed: an attribute's
// identity from its declaration, and a name as the query's warnings compare
// it.
inline std::string withoutblanks(std::string_view text) {
  std::string bare;
  bare.reserve(text.size());
  for (const char c : text)
    if (c != ' ') bare += c;
  return bare;
}

// One attribute declaration of a table header.
struct Attribute {
  std::string text;         // the declaration with every blank removed: its identity
  std::string declaration;  // as written in the header; the head line shows it
};

// Rows of a fixed width, stored flat. The layout, kept by this class and by
// RowAppender alone:
//
//   pool:    1,x,22,y,        every value followed by a "," (values hold none)
//   heads:   [0|2 4] [4|3 5]  per row: where it starts in the pool, then
//                             where each of its values ends (after its
//                             comma), counted from the row's start
//
// Value (row, col) runs from where value col-1 ends (its row's start for the
// first) up to its own end, less its comma. So the values of consecutive
// cells form one text that can be hashed, compared and written whole, and
// what finding a row's values needs lies in one place. A row's start is kept
// in 32 bits and `wraps` records where starts pass a multiple of 2^32: a
// table may hold any amount of text. Ends take a byte each while every row is
// shorter than 256 bytes, and four from the first longer row on (a row of
// 4 GiB or more is refused as memory is). So a typical table pays four bytes
// per row and one per value beyond its text.
// Its const methods may run on several threads at once while no thread
// adds to it.
class Rows {
 public:
  std::size_t width() const { return width_; }
  std::size_t count() const { return count_; }
  // Where row r starts in the pool, r < count().
  std::uint64_t rowstart(std::size_t r) const { return start(r, head(r)); }
  std::string_view value(std::size_t row, std::size_t col) const {
    const std::string_view cell = cells(row, col, 1);
    return {cell.data(), cell.size() - 1};  // less its comma
  }
  // The values of `n` consecutive cells from (row, col), each followed by ",".
  std::string_view cells(std::size_t row, std::size_t col, std::size_t n) const {
    assert(row < count_ && n >= 1 && col + n <= width_);
    const unsigned char* const head = this->head(row);
    const std::uint32_t begin = col == 0 ? 0 : end(head, col - 1);
    return {pool_.data() + start(row, head) + begin, end(head, col + n - 1) - begin};
  }
  // The bytes the rows take: their text and their heads.
  std::size_t bytes() const { return pool_.size() + heads_.size(); }
  // Asks the processor to bring what finding (row, col) reads into its cache.
  void prefetchoffset(std::size_t row, std::size_t col) const {
    const unsigned char* const head = this->head(row);
    __builtin_prefetch(head);
    __builtin_prefetch(head + 4 + (wide_ ? 4 * col : col));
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
    heads_.shrink();
  }
  // Adds a row whose values lie in the pool from `start` on and end at
  // `ends` (width() of them, counted from `start`); starts never decrease.
  // The low-level step of adding a row.
  void addrow(std::uint64_t start, const std::uint32_t* ends);

 private:
  friend class RowAppender;

  const unsigned char* head(std::size_t r) const { return heads_.data() + r * stride_; }
  std::uint64_t start(std::size_t r, const unsigned char* head) const {
    std::uint64_t high = 0;
    if (!wraps_.empty())
      high = static_cast<std::uint64_t>(std::upper_bound(wraps_.begin(), wraps_.end(), r) - wraps_.begin());
    return high << 32 | load(head);
  }
  // Where value j of the row at `head` ends, after its comma, from the row's start.
  std::uint32_t end(const unsigned char* head, std::size_t j) const {
    return wide_ ? load(head + 4 + 4 * j) : head[4 + j];
  }
  static std::uint32_t load(const unsigned char* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  // Records that row `r` starts at `start`, in its head at `head`.
  void setstart(std::size_t r, unsigned char* head, std::uint64_t start) {
    while (wraps_.size() < (start >> 32)) wraps_.push_back(r);
    const auto low = static_cast<std::uint32_t>(start);
    std::memcpy(head, &low, sizeof low);
  }
  // Holds every end in four bytes.
  void widen();

  std::size_t width_ = 1;           // values per row
  std::size_t count_ = 0;           // rows
  bool wide_ = false;               // a row of 256 bytes or more is held: ends take four bytes
  std::size_t stride_ = 4 + 1;      // bytes per head
  Flat<char> pool_;                 // every value of every row and its ",", row-major
  Flat<unsigned char> heads_;       // per row: the low 32 bits of its start, then its values' ends
  std::vector<std::size_t> wraps_;  // per multiple of 2^32 passed, the first row starting past it
  Flat<std::uint32_t> staged_;      // the ends of a row being added, where they are not in place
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
  RowAppender(Rows& rows, std::size_t longest, std::size_t slack = 0) : rows_(rows), start_(rows.pool_.size()) {
    assert(rows.staged_.empty());
    if (longest > UINT32_MAX) throw std::bad_alloc();  // offsets within a row take 32 bits
    first_ = rows.pool_.extend(longest + slack);
    if (rows.wide_ || longest <= UINT8_MAX) {
      head_ = rows.heads_.extend(rows.stride_);
      ends_ = head_ + 4;
    } else {  // kept aside until the row's length shows which its Rows needs
      rows.staged_.resize(rows.width_);
    }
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
    if (head_ == nullptr)
      rows_.staged_[j] = offset;
    else if (rows_.wide_)
      std::memcpy(ends_ + 4 * j, &offset, sizeof offset);
    else
      ends_[j] = static_cast<unsigned char>(offset);
  }
  // Ends the row, whose bytes so far end at `at`, after `values` values:
  // empty ones up to the width, then keeps its bytes.
  void finish(std::size_t values, char* at) {
    for (; values < rows_.width_; ++values) {
      *at++ = ',';
      endvalue(values, at);
    }
    rows_.pool_.truncate(start_ + static_cast<std::uint64_t>(at - first_));
    if (head_ != nullptr) {
      rows_.setstart(rows_.count_++, head_, start_);
    } else {
      rows_.addrow(start_, rows_.staged_.data());
      rows_.staged_.clear();
    }
    finished_ = true;
  }

 private:
  // Takes back what the row added.
  void abandon();

  Rows& rows_;
  std::uint64_t start_;            // the pool's size before the row
  char* first_;                    // where the row's bytes begin
  unsigned char* head_ = nullptr;  // the row's head, unless its ends are staged
  unsigned char* ends_ = nullptr;  // the ends in it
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

}  // namespace natjoin
