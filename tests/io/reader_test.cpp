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

// One header line and the table it must open: `name` is what stands before the first "(", and
// `texts` are the attribute texts with their blanks removed but tabs kept.
struct HeaderCase {
  std::string_view line;
  std::string name;
  Texts texts;
};

// A comma splits attributes only outside inner parentheses, and the ")" that ends the line closes
// the header. So "R(f(g(x)), y)" gives "f(g(x))" and "y", while in "R((a, b)" the second "(" is
// never closed, its comma does not split, and one text "(a,b" is left. An empty list still makes
// one attribute, with an empty text.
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
    // An assertion, not an expectation, because the checks after it index table 0.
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
    // A one-attribute table is opened first, so that a line taken as data has a table to go to.
    // Neither line holds a comma, so its single value is the whole line, including the blank at
    // the end of "R(a int) ".
    const Store store = readlines({"R(a char)", line});
    ASSERT_EQ(store.tables.size(), 1u);
    EXPECT_EQ(rowsof(store.tables[0]), testing::Table{{std::string(line)}});
  }
}

// `values` has three entries in each case, because a stored row has the width of its header: short
// rows are filled up with empty values and surplus ones are dropped.
struct DataCase {
  std::string_view line;
  Texts values;  // under a three-attribute header
  Warning warning;
};

// Blanks before a value are skipped, those after it are kept, and empty pieces between commas do
// not count as values: "1,,2" gives "1", "2" and a filled-up "". The warning therefore depends on
// real values beyond the third: "1, 2, 3, " drops nothing, but "1, 2, 3, , 5" loses the 5. The
// case with a zero byte gives its length, 6, since the literal would otherwise end at that byte.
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
    // Each case gets a new state and store, so no block left open by one line can affect the next.
    // processline() is called directly because its returned warning is checked too.
    ReaderState state;
    StoreSink sink(store);
    processline("R(a, b, c)", state, sink);
    EXPECT_EQ(processline(c.line, state, sink), c.warning);
    // The empty line ends the block before the table is looked at.
    processline("", state, sink);
    EXPECT_EQ(rowsof(store.tables[0]), testing::Table{c.values});
  }
}

// The orphan row must leave nothing behind: neither the empty line after it nor the later header
// may turn it into a table or a row, so R ends up with "3" alone.
TEST(ProcessLine, DataBeforeAnyHeaderIsNotStored) {
  Store store;
  ReaderState state;
  StoreSink sink(store);
  EXPECT_EQ(processline("1, 2", state, sink), Warning::orphanrow);
  EXPECT_EQ(processline("", state, sink), Warning::none);
  processline("R(a)", state, sink);
  processline("3", state, sink);
  // A lone line feed passed after the last line is the closing call: it ends a block that no empty
  // line has ended.
  processline("\n", state, sink);
  ASSERT_EQ(store.tables.size(), 1u);
  EXPECT_EQ(rowsof(store.tables[0]), (testing::Table{{"3"}}));
}

// A header opens a table, and data lines go to the table declared last, even across empty lines:
// "1", "", "2", "", "", "3" after R(a) make one table of three rows. Only a line without any byte
// counts as empty, so two blanks under R(a, b) are a row of two empty values.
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

// A sink that records what it is handed, a few rows at a time.
class Recorder final : public TableSink {
 public:
  // The batch goes to the base class, and take() reads it back through batch() as the upper limit
  // on the rows of one call.
  explicit Recorder(std::size_t batch) : TableSink(batch) {}
  // Adds an empty row list even for a table that never gets rows, so `names` and `rows` stay
  // parallel and rows.back() in take() is the table opened last.
  void open(Table table) override {
    names.push_back(table.name);
    rows.emplace_back();
  }
  // May run several times for one table, so it appends. The cells are copied into strings before
  // the block is emptied, and the block keeps its width for the rows that follow.
  void take(Rows& taken) override {
    EXPECT_LE(taken.count(), batch());
    for (std::size_t r = 0; r < taken.count(); ++r) {
      std::vector<std::string> row;
      for (std::size_t c = 0; c < taken.width(); ++c) row.emplace_back(taken.value(r, c));
      rows.back().push_back(row);
    }
    taken.clear(taken.width());
  }
  std::vector<std::string> names;
  std::vector<testing::Table> rows;  // per table opened
};

TEST(ProcessLine, AnySinkIsHandedWhatTheStoreKeeps) {
  // Whatever its batch, a sink gets each table the store gets, with the same
  // rows in the same order; the rows of a table not to be stored reach it
  // no more than the store.
  const std::vector<std::string_view> lines = {"7, orphan", "R(a, b)", "1, x", "2, y",       "",      "3, z", "S(c)",
                                               "4",         "5",       "T(d)", "6",          "",      "R(a)", "8",
                                               "9",         "",        "",     "10, 11, 12", "2, (x)"};
  // R is declared twice, with different widths, and the filter names both. The last line, "2,
  // (x)", holds a "(" and ends with ")", so it is a header too and opens a fifth table, named "2,
  // ".
  const Names stored = {"R", "S"};
  // The cast gives both entries one pointer type; the loop runs once with a null filter and once
  // with the two names.
  for (const Names* filter : {static_cast<const Names*>(nullptr), &stored}) {
    Store store;
    ReaderState state;
    state.stored = filter;
    StoreSink keep(store);
    for (const std::string_view line : lines) processline(line, state, keep);
    processline("\n", state, keep);
    // With batch 1 each row travels alone, with 2 the three rows of the first R need more than one
    // call, and 7 exceeds the rows of any table here.
    for (const std::size_t batch : {1, 2, 7}) {
      SCOPED_TRACE(batch);
      Recorder recorder(batch);
      // The state follows the lines read so far, so each pass over them needs its own.
      ReaderState other;
      other.stored = filter;
      for (const std::string_view line : lines) processline(line, other, recorder);
      processline("\n", other, recorder);
      ASSERT_EQ(recorder.names.size(), store.tables.size());
      for (std::size_t t = 0; t < store.tables.size(); ++t) {
        EXPECT_EQ(recorder.names[t], store.tables[t].name);
        EXPECT_EQ(recorder.rows[t], rowsof(store.tables[t])) << "table " << t;
      }
    }
  }
}

// The first table has 200 attributes but rows of one value, so the last cell of row 19999 is a
// filled-up empty one. With the 30 headers after it, each directly following the line before, 31
// tables are expected.
TEST(ProcessLine, NoCapacityLimits) {
  std::vector<std::string> lines;
  std::string header = "R(";
  for (int a = 0; a < 200; ++a) header += (a ? ", a" : "a") + std::to_string(a) + " int";
  lines.push_back(header + ")");
  for (int r = 0; r < 20000; ++r) lines.push_back(std::to_string(r));
  for (int t = 0; t < 30; ++t) lines.push_back(std::string("T").append(std::to_string(t)).append("(x)"));
  // The braces build views into `lines`, which must outlive the call.
  const Store store = readlines({lines.begin(), lines.end()});
  ASSERT_EQ(store.tables.size(), 31u);
  EXPECT_EQ(store.tables[0].attrs.size(), 200u);
  EXPECT_EQ(store.tables[0].rows.count(), 20000u);
  EXPECT_EQ(store.tables[0].rows.value(19999, 0), "19999");
  EXPECT_EQ(store.tables[0].rows.value(19999, 199), "");
}

}  // namespace
}  // namespace natjoin
