// Tests of the flat row storage: offsets past 4 GB, long rows among short
// ones, and rows added in place.
#include "engine/store.h"

#include <gtest/gtest.h>

#include "io/split.h"
#include "testutil.h"

namespace natjoin {
namespace {

TEST(Rows, OffsetsPastFourGigabytes) {
  // Row starts are kept in 32 bits; the high part is rebuilt across one and
  // several multiples of 2^32, without holding that much text.
  Rows rows;
  rows.clear(1);
  const std::uint64_t g = std::uint64_t{1} << 32;
  const std::uint64_t starts[] = {0, 5, g - 1, g + 3, g + 3, 2 * g + 10, 5 * g, 5 * g + 1};
  const std::uint32_t end = 1;
  for (const std::uint64_t start : starts) rows.addrow(start, &end);
  for (std::size_t r = 0; r < std::size(starts); ++r) EXPECT_EQ(rows.rowstart(r), starts[r]) << r;
}

TEST(Rows, RowsOf256BytesOrMoreAmongShortOnes) {
  // Ends take a byte while every row is shorter than 256 bytes, and four
  // from the first longer one on; rows of each kind, however they came,
  // read back the same.
  const std::string a(100, 'a');
  const std::string b(153, 'b');                                         // with a's and the commas, a row of 256 bytes
  const testing::Table shortrows{{"1", "x", ""}, {a, b.substr(1), ""}};  // the second: 255 bytes
  const testing::Table longrows{{a, b, ""}, {"d", "e", std::string(70'000, 'c')}};
  const auto added = [](const testing::Table& table) {
    Rows rows;
    rows.clear(3);
    for (const auto& row : table)
      for (const std::string& value : row) rows.addvalue(value);
    return rows;
  };
  const auto split = [](const testing::Table& table, Splitter splitter) {
    Rows rows;
    rows.clear(3);
    for (const auto& row : table) appendrow(row[0] + ", " + row[1] + ", " + row[2], rows, splitter);
    return rows;
  };
  testing::Table both = shortrows;
  both.insert(both.end(), longrows.begin(), longrows.end());
  both.insert(both.end(), shortrows.begin(), shortrows.end());
  for (const Splitter splitter : {Splitter::bytewise, Splitter::avx2}) {
    if (!runs(splitter)) continue;
    EXPECT_TRUE(testing::rowsof(split(both, splitter)) == both) << static_cast<int>(splitter);
    // A long line with a value too many: the vector splitter gives it up,
    // having added nothing, and the bytewise one takes it.
    Rows rows = split(shortrows, splitter);
    EXPECT_TRUE(appendrow(a + ", " + b + ", x, too many", rows, splitter));
    testing::Table expected = shortrows;
    expected.push_back({a, b, "x"});
    EXPECT_TRUE(testing::rowsof(rows) == expected) << static_cast<int>(splitter);
  }
  EXPECT_TRUE(testing::rowsof(added(both)) == both);
  EXPECT_EQ(added(both).cells(1, 0, 2), a + ',' + b.substr(1) + ',');
  // Appended: to short rows long ones, to long rows short ones (held in a
  // byte each), and short ones to short ones.
  const testing::Table tiny{{"1", "x", ""}, {"2", "", ""}};
  for (const auto& [first, second] : {std::pair{shortrows, longrows}, {longrows, tiny}, {tiny, tiny}}) {
    Rows rows = added(first);
    rows.append(split(second, Splitter::bytewise));
    testing::Table expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_TRUE(testing::rowsof(rows) == expected) << first.size() << " " << second.size();
  }
}

TEST(Rows, AppendersAddWholeRowsOrNothing) {
  Rows rows;
  rows.clear(3);
  rows.addvalue("a");
  rows.addvalue("");
  rows.addvalue("c");
  {
    RowAppender row(rows, 16);
    char* to = row.first();
    *to++ = 'x';
    *to++ = ',';
    row.endvalue(0, to);
    row.finish(1, to);  // the rest empty
  }
  {
    RowAppender row(rows, 16);
    char* to = row.first();
    *to++ = 'y';
    *to++ = ',';
    row.endvalue(0, to);  // unfinished: adds nothing
  }
  Rows copy;
  copy.clear(3);
  copy.append(rows);
  const testing::Table expected{{"a", "", "c"}, {"x", "", ""}};
  EXPECT_EQ(testing::rowsof(rows), expected);
  EXPECT_EQ(testing::rowsof(copy), expected);
  EXPECT_EQ(rows.cells(1, 0, 3), "x,,,");
}

}  // namespace
}  // namespace natjoin
