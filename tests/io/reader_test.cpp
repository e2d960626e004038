// Tests of the input reader: headers, data lines, and the blocks that make tables.
#include "io/reader.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(store.tables[0].rows.count(), 0u);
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
  Warning warning;
};

TEST(ProcessLine, DataLineGivesValues) {
  const DataCase cases[] = {
      {"1, alma, 20", {"1", "alma", "20"}, Warning::none},
      {"1 , alma", {"1 ", "alma", ""}, Warning::none},
      {"1,,2", {"1", "2", ""}, Warning::none},
      {", 1, 2", {"1", "2", ""}, Warning::none},
      {"1", {"1", "", ""}, Warning::none},
      {"1,\t2", {"1", "\t2", ""}, Warning::none},
      {"x y  , z ", {"x y  ", "z ", ""}, Warning::none},
      {"   ", {"", "", ""}, Warning::none},
      {",, ,", {"", "", ""}, Warning::none},
      {"1, 2, ", {"1", "2", ""}, Warning::none},
      {"1, 2, 3, ", {"1", "2", "3"}, Warning::none},
      {"1, 2, 3,", {"1", "2", "3"}, Warning::none},
      {"abcdefgh,abcdefg,abcdefghi", {"abcdefgh", "abcdefg", "abcdefghi"}, Warning::none},
      {"a long value, with blanks  ,x", {"a long value", "with blanks  ", "x"}, Warning::none},
      {"12345678901234567890,,, 1234567", {"12345678901234567890", "1234567", ""}, Warning::none},
      {"1, 2, 3, 4", {"1", "2", "3"}, Warning::droppedvalues},
      {"1, 2, 3, , 5", {"1", "2", "3"}, Warning::droppedvalues},
      {std::string_view("a\0b, \xff", 6), {std::string("a\0b", 3), "\xff", ""}, Warning::none},
  };
  for (const DataCase& c : cases) {
    SCOPED_TRACE(c.line);
    Store store;
    ReaderState state;
    processline("R(a, b, c)", state, store);
    EXPECT_EQ(processline(c.line, state, store), c.warning);
    processline("", state, store);
    EXPECT_EQ(rowsof(store.tables[0]), testing::Table{c.values});
  }
}

TEST(ProcessLine, DataBeforeAnyHeaderIsNotStored) {
  Store store;
  ReaderState state;
  EXPECT_EQ(processline("1, 2", state, store), Warning::orphanrow);
  EXPECT_EQ(processline("", state, store), Warning::none);
  processline("R(a)", state, store);
  processline("3", state, store);
  processline("\n", state, store);
  ASSERT_EQ(store.tables.size(), 1u);
  EXPECT_EQ(rowsof(store.tables[0]), (testing::Table{{"3"}}));
}

TEST(ProcessLine, BlocksCompleteTables) {
  struct Sequence {
    const char* what;
    std::vector<std::string_view> lines;
    std::vector<testing::Table> rows;  // of each table
  };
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
    for (std::size_t t = 0; t < s.rows.size(); ++t) EXPECT_EQ(rowsof(store.tables[t]), s.rows[t]) << "table " << t;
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
  EXPECT_EQ(store.tables[0].rows.count(), 20000u);
  EXPECT_EQ(store.tables[0].rows.value(19999, 0), "19999");
  EXPECT_EQ(store.tables[0].rows.value(19999, 199), "");
}

}  // namespace
}  // namespace natjoin
