// The data model of one run: the stored tables read from the input, and the
// flat row storage they share with the join engine.
//
// Texts are byte strings compared exactly. A table's rows live in one Rows
// block (all value bytes in one string, one end offset per value), so reading
// a row costs no allocation and a million rows are three heap blocks.
//
// Invariants: every table has at least one attribute; once the input is read,
// a table is never changed again, so views into it stay valid until the
// Store is destroyed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flat.h"

namespace natjoin {

// One attribute declaration of a table header.
struct Attribute {
  std::string text;     // the declaration with every blank removed: its identity
  std::string declaration;  // as written in the header; the head line shows it
};

// Rows of a fixed width, stored flat. Values never contain ",", and in the
// pool every value is followed by one: row "1", "x" is stored as "1,x,". So
// the values of consecutive cells form one text that can be hashed, compared
// and written whole. Value (row, col) is cell row*width+col, the bytes
// pool[end(cell), end(cell+1) - 1). End offsets are kept in 32 bits, and
// `wraps` records where they pass a multiple of 2^32: a table may hold any
// amount of text, while a typical one pays four bytes of offset per value.
struct Rows {
  Rows() { ends.push_back(0); }

  std::size_t width = 1;           // values per row; at least 1
  Flat<char> pool;                 // every value of every row and its ",", row-major
  Flat<std::uint32_t> ends;        // low 32 bits of each cell's start offset, then the pool's size
  std::vector<std::size_t> wraps;  // per multiple of 2^32 passed, the index of the first offset past it

  std::size_t count() const { return (ends.size() - 1) / width; }
  std::uint64_t end(std::size_t i) const {
    std::uint64_t high = 0;
    if (!wraps.empty()) high = static_cast<std::uint64_t>(std::upper_bound(wraps.begin(), wraps.end(), i) - wraps.begin());
    return high << 32 | ends[i];
  }
  std::string_view value(std::size_t row, std::size_t col) const {
    const std::size_t cell = row * width + col;
    const std::uint64_t begin = end(cell);
    return {pool.data() + begin, end(cell + 1) - 1 - begin};
  }
  // The values of `count` consecutive cells from (row, col), each followed by ",".
  std::string_view cells(std::size_t row, std::size_t col, std::size_t count) const {
    const std::size_t cell = row * width + col;
    const std::uint64_t begin = end(cell);
    return {pool.data() + begin, end(cell + count) - begin};
  }
  // Ends the value being added to the pool.
  void endvalue() {
    pool.push_back(',');
    endat(pool.size());
  }
  // Records the next offset; offsets never decrease.
  void endat(std::uint64_t offset) {
    while (wraps.size() < (offset >> 32)) wraps.push_back(ends.size());
    ends.push_back(static_cast<std::uint32_t>(offset));
  }
  // Empties the block and sets its width.
  void clear(std::size_t newwidth);
  // Appends every row of `other`, which must have the same width.
  void append(const Rows& other);
};

// One table declared by a header line.
struct Table {
  std::string name;              // every character before the header's first "("
  std::vector<Attribute> attrs;  // declaration order; size() is the attribute count
  Rows rows;                     // completed rows, input order
  std::int64_t lastrows = -1;    // index of the last completed row; -1 when none
};

// Every table of the input, in declaration order (a table's number is its index).
struct Store {
  std::vector<Table> tables;
  // Number of the most recently declared table; -1 before the first header.
  std::int64_t lasttable() const { return static_cast<std::int64_t>(tables.size()) - 1; }
};

// Sets every entry to -1, the "none" mark of an index.
void reset(std::span<std::int64_t> values);

}  // namespace natjoin
