// Tests of the flat row storage: offsets past 4 GB, and rows added in place.
#include "store.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(Rows, OffsetsPastFourGigabytes) {
  // Offsets are kept in 32 bits; the high part is rebuilt across one and
  // several multiples of 2^32, without holding that much text.
  Rows rows;
  const std::uint64_t g = std::uint64_t{1} << 32;
  const std::uint64_t offsets[] = {5, g - 1, g + 3, g + 3, 2 * g + 10, 5 * g, 5 * g + 1};
  for (const std::uint64_t offset : offsets) rows.startat(offset);
  EXPECT_EQ(rows.start(0), 0u);
  for (std::size_t i = 0; i < std::size(offsets); ++i) EXPECT_EQ(rows.start(i + 1), offsets[i]) << i;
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
