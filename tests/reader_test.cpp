/*
 * Checks how input lines become tables. Lines go through processline, either all at once by
 * readlines, which returns a filled Store, or one by one with a ReaderState and a Store that the
 * calls share, so the order of the lines matters. The tables are then turned back into plain text
 * by rowsof and textsof and compared with literals. Two tests work on Rows directly: one holds the
 * vector splitters to the bytewise one, the other checks end offsets too large for 32 bits.
 */
#include "reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "testutil.h"

namespace natjoin {
namespace {

using testing::readlines;
using testing::rowsof;
using testing::textsof;
using Texts = std::vector<std::string>;

struct HeaderCase {
  std::string_view line;
  std::string name;
  Texts texts;
};

// The name is all that stands before the first "(", blanks included, and the attributes run to the
// last ")". A comma parts them only outside inner parentheses, so "n decimal(10,2), k int" gives
// two texts, and an inner "(" left open, as in "R((a, b)", keeps its comma. Blanks are dropped
// from the texts, tabs are not.
TEST(ProcessLine, HeaderGivesNameAndAttributeTexts) {
  const HeaderCase cases[] = {
      {"R(a int, b char)", "R", {"aint", "bchar"}},
      {"R(a int,b char)", "R", {"aint", "bchar"}},
      {"S(n char(20), k int)", "S", {"nchar(20)", "kint"}},
      {"S(n char(20),k int)", "S", {"nchar(20)", "kint"}},
      {"S(n char(20))", "S", {"nchar(20)"}},
      {"S(n decimal(10,2), k int)", "S", {"ndecimal(10,2)", "kint"}},
      {"R(a,)", "R", {"a", ""}},
      {"R()", "R", {""}},
      {"R (a int)", "R ", {"aint"}},
      {"(a int)", "", {"aint"}},
      {"1, f(x)", "1, f", {"x"}},
      {"R(f(g(x)), y)", "R", {"f(g(x))", "y"}},
      {"R(a int) x)", "R", {"aint)x"}},
      {"R((a, b)", "R", {"(a,b"}},
      {"R(a,(b)", "R", {"a", "(b"}},
      {"R(a\tint,  b  char  )", "R", {"a\tint", "bchar"}},
      {"R(a(b)c)d)", "R", {"a(b)c)d"}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.line);
    const Store store = readlines({c.line});
    ASSERT_EQ(store.tables.size(), 1u);
    EXPECT_EQ(store.tables[0].name, c.name);
    EXPECT_EQ(textsof(store.tables[0]), c.texts);
    // A table without rows has -1 as the index of its last row.
    EXPECT_EQ(store.tables[0].lastrows, -1);
  }
}

TEST(ProcessLine, LinesThatAreNotHeaders) {
  // A blank after ")" and a ")" with no "(" make data lines.
  for (const std::string_view line : {"R(a int) ", "f x)"}) {
    SCOPED_TRACE(line);
    const Store store = readlines({"R(a char)", line});
    ASSERT_EQ(store.tables.size(), 1u);
    EXPECT_EQ(rowsof(store.tables[0]), testing::Table{{std::string(line)}});
  }
}

struct DataCase {
  std::string_view line;
  Texts values;  // under a three-attribute header
  Notice notice;
};

// A value starts at the first character that is neither blank nor comma and runs to the next
// comma, so blanks before it go and those after it stay. Empty fields are skipped, not stored:
// "1,,2" gives 1, 2 and a padding "". Only a real value beyond the third attribute gives
// droppedvalues; trailing separators do not.
TEST(ProcessLine, DataLineGivesValues) {
  const DataCase cases[] = {
      {"1, alma, 20", {"1", "alma", "20"}, Notice::none},
      {"1 , alma", {"1 ", "alma", ""}, Notice::none},
      {"1,,2", {"1", "2", ""}, Notice::none},
      {", 1, 2", {"1", "2", ""}, Notice::none},
      {"1", {"1", "", ""}, Notice::none},
      {"1,\t2", {"1", "\t2", ""}, Notice::none},
      {"x y  , z ", {"x y  ", "z ", ""}, Notice::none},
      {"   ", {"", "", ""}, Notice::none},
      {",, ,", {"", "", ""}, Notice::none},
      {"1, 2, ", {"1", "2", ""}, Notice::none},
      {"1, 2, 3, ", {"1", "2", "3"}, Notice::none},
      {"1, 2, 3,", {"1", "2", "3"}, Notice::none},
      {"abcdefgh,abcdefg,abcdefghi", {"abcdefgh", "abcdefg", "abcdefghi"}, Notice::none},
      {"a long value, with blanks  ,x", {"a long value", "with blanks  ", "x"}, Notice::none},
      {"12345678901234567890,,, 1234567", {"12345678901234567890", "1234567", ""}, Notice::none},
      {"1, 2, 3, 4", {"1", "2", "3"}, Notice::droppedvalues},
      {"1, 2, 3, , 5", {"1", "2", "3"}, Notice::droppedvalues},
      {std::string_view("a\0b, \xff", 6), {std::string("a\0b", 3), "\xff", ""}, Notice::none},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.line);
    Store store;
    ReaderState state;
    processline("R(a, b, c)", state, store);
    EXPECT_EQ(processline(c.line, state, store), c.notice);
    processline("", state, store);
    EXPECT_EQ(rowsof(store.tables[0]), testing::Table{c.values});
  }
}

TEST(ProcessLine, DataBeforeAnyHeaderIsNotStored) {
  Store store;
  ReaderState state;
  EXPECT_EQ(processline("1, 2", state, store), Notice::orphanrow);
  EXPECT_EQ(processline("", state, store), Notice::none);
  processline("R(a)", state, store);
  processline("3", state, store);
  // A lone line end must add no row: the table holds 3 alone.
  processline("\n", state, store);
  ASSERT_EQ(store.tables.size(), 1u);
  EXPECT_EQ(rowsof(store.tables[0]), (testing::Table{{"3"}}));
}

TEST(AppendRow, EverySplitterGivesTheSameRows) {
  // Lines of separators and short values at every length around the 64-byte
  // blocks, added to one block of rows as the reader does, by every splitter
  // this processor runs and byte by byte.
  for (const Splitter splitter : {Splitter::best, Splitter::avx512, Splitter::avx2}) {
    if (!runs(splitter)) continue;
    // Seeded anew for each splitter, so all get the same lines and a failure repeats.
    std::mt19937 random(7);
    // The length is explicit because the text holds a NUL. Blanks and commas fill 7 of the 13
    // places, which makes runs of separators common and values short.
    const std::string_view alphabet(" , ,,  ab\tx\0", 13);
    // Widths 1 to 8, then 24 and 40.
    for (std::size_t width = 1; width <= 40; width += width < 8 ? 1 : 16) {
      Rows vector;
      Rows bytewise;
      vector.clear(width);
      bytewise.clear(width);
      // The rows are not cleared between rounds, so lines land at ever new places in the pool, and
      // a call that damages an earlier row shows too.
      for (int round = 0; round < 2000; ++round) {
        std::string line(random() % 300, ' ');
        for (char& c : line) c = alphabet[random() % alphabet.size()];
        SCOPED_TRACE(::testing::Message() << "splitter " << static_cast<int>(splitter) << ", width " << width
                                          << ", line \"" << line << '"');
        ASSERT_EQ(appendrow(line, vector, splitter), appendrow(line, bytewise, Splitter::bytewise));
        ASSERT_EQ(std::string_view(vector.pool.data(), vector.pool.size()),
                  std::string_view(bytewise.pool.data(), bytewise.pool.size()));
        ASSERT_TRUE(std::equal(vector.ends.begin(), vector.ends.end(), bytewise.ends.begin(), bytewise.ends.end()));
      }
    }
  }
}

TEST(ProcessLine, BlocksCompleteTables) {
  struct Sequence {
    const char* what;
    std::vector<std::string_view> lines;
    std::vector<testing::Table> rows;  // of each table
  };
  // Only a header starts a new table: under R(a), rows parted by one or two empty lines still join
  // the same table. A line of blanks is not empty and gives a row of empty values.
  const Sequence sequences[] = {
      {"blocks ended by empty lines", {"R(a)", "1", "2", "", "", "S(b)", "3", ""}, {{{"1"}, {"2"}}, {{"3"}}}},
      {"last block ended by the closing call", {"R(a)", "1", "", "S(b)", "3"}, {{{"1"}}, {{"3"}}}},
      {"header straight after rows", {"R(a)", "1", "2", "S(b)", "3"}, {{{"1"}, {"2"}}, {{"3"}}}},
      {"two headers in a row", {"R(a)", "S(b)", "3", ""}, {{}, {{"3"}}}},
      {"header then empty line", {"R(a)", "1", "S(b)", "", "T(c)", ""}, {{{"1"}}, {}, {}}},
      {"empty line among rows", {"R(a)", "1", "", "2", "", "", "3"}, {{{"1"}, {"2"}, {"3"}}}},
      {"blank line after a closed block", {"R(a, b)", "1, x", "", "  "}, {{{"1", "x"}, {"", ""}}}},
      {"rows after an empty line right after the header", {"R(a)", "", "1"}, {{{"1"}}}},
  };
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(s.what);
    const Store store = readlines(s.lines);
    ASSERT_EQ(store.tables.size(), s.rows.size());
    for (std::size_t t = 0; t < s.rows.size(); ++t) {
      EXPECT_EQ(rowsof(store.tables[t]), s.rows[t]) << "table " << t;
      // This holds for a table without rows too: -1 + 1 is 0.
      EXPECT_EQ(store.tables[t].lastrows + 1, static_cast<std::int64_t>(store.tables[t].rows.count()));
    }
  }
}

TEST(ProcessLine, NoCapacityLimits) {
  std::vector<std::string> lines;
  std::string header = "R(";
  for (int a = 0; a < 200; ++a) header += (a ? ", a" : "a") + std::to_string(a) + " int";
  lines.push_back(header + ")");
  for (int r = 0; r < 20000; ++r) lines.push_back(std::to_string(r));
  for (int t = 0; t < 30; ++t) lines.push_back(std::string("T").append(std::to_string(t)).append("(x)"));
  const Store store = readlines({lines.begin(), lines.end()});
  ASSERT_EQ(store.tables.size(), 31u);
  EXPECT_EQ(store.tables[0].attrs.size(), 200u);
  EXPECT_EQ(store.tables[0].lastrows, 19999);
  EXPECT_EQ(store.tables[0].rows.value(19999, 0), "19999");
  // Each line gave one value, so the other 199 attributes are padded, up to the last.
  EXPECT_EQ(store.tables[0].rows.value(19999, 199), "");
}

}  // namespace
}  // namespace natjoin

namespace natjoin {
namespace {

TEST(Rows, EndOffsetsPastFourGigabytes) {
  // Offsets are kept in 32 bits; check the high part is rebuilt across
  // one and several multiples of 2^32 without holding that much text.
  Rows rows;
  const std::uint64_t g = std::uint64_t{1} << 32;
  // From g + 3 to 2 * g + 10 the low 32 bits rise from 3 to 10, so comparing low parts alone would
  // miss that a multiple was crossed. The step to 5 * g crosses three at once, and the repeated g
  // + 3 is a value of no length.
  const std::uint64_t offsets[] = {5, g - 1, g + 3, g + 3, 2 * g + 10, 5 * g, 5 * g + 1};
  for (const std::uint64_t offset : offsets) rows.endat(offset);
  // Entry 0 is the start of the text, so the offset added first is read back as end(1).
  EXPECT_EQ(rows.end(0), 0u);
  for (std::size_t i = 0; i < std::size(offsets); ++i) EXPECT_EQ(rows.end(i + 1), offsets[i]) << i;
}

}  // namespace
}  // namespace natjoin
