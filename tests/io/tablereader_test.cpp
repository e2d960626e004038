// Tests of reading the tables by several readers: tables, warnings and
// statuses equal to one reader's, whichever header lines they start at.
#include "io/tablereader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakeio.h"
#include "testutil.h"

namespace natjoin {
namespace {

using testing::faults;

// The tables of a store, as text.
std::vector<std::string> describe(const Store& store) {
  // Builds one line per table: name, row count, attribute texts, then each row after a bar. Table
  // T of the input below, with rows w and v, becomes "T 2: cchar | w | v", so a single string
  // comparison covers the whole table.
  std::vector<std::string> tables;
  for (const Table& table : store.tables) {
    std::string text = table.name + " " + std::to_string(table.rows.count()) + ":";
    for (const std::string& attr : testing::textsof(table)) text += " " + attr;
    for (const auto& row : testing::rowsof(table)) {
      text += " |";
      for (const std::string& value : row) text += " " + value;
    }
    tables.push_back(text);
  }
  return tables;
}

// The outcome of one run. When memory runs out, `status` keeps its initial ok and says nothing;
// `outofmemory` is then the field to look at.
struct Reading {
  Status status = Status::ok;
  bool outofmemory = false;
  std::vector<std::string> tables;
  std::vector<LineWarning> warnings;
};

// Reads `input` with readers that start at `starts` (offsets of header lines
// beyond the second line), reads of `maxread` bytes at most.
Reading readwith(const std::string& input, const std::vector<std::uint64_t>& starts) {
  const testing::TempDir dir;
  testing::spit(dir.file("in"), input);
  const Tuning tuning = testing::smalltuning(2, 16);
  LineReader in(testing::faultyio(), tuning);
  EXPECT_TRUE(in.open(dir.file("in").c_str()));
  std::string_view line;
  in.next(line);
  in.next(line);
  // Reader 0 is `in`, which goes on from where it stands; readers 1 and up each claim one header
  // offset. Claiming them before readtables() runs fixes the split, instead of leaving it to the
  // timing of threads.
  Handoff handoff(starts.size() + 1, in.frontier());
  for (std::size_t r = 0; r < starts.size(); ++r) EXPECT_TRUE(handoff.claim(r + 1, starts[r])) << starts[r];
  Reading reading;
  Store store;
  try {
    // The warnings go straight into `reading`, so those gathered before an exception can still be
    // compared.
    reading.status = readtables(in, tuning, handoff, store, reading.warnings);
  } catch (const std::bad_alloc&) {
    reading.outofmemory = true;
  }
  reading.tables = describe(store);
  return reading;
}

// Where each line that begins with one of `prefixes` starts.
std::vector<std::uint64_t> startsof(const std::string& input, const std::vector<std::string>& prefixes) {
  std::vector<std::uint64_t> starts;
  // Searching for the line feed as well finds the prefix only at the start of a line, and the 1
  // steps over that feed: "R(" would be found at 25 and start at 26. The prefix must occur in the
  // input, since npos + 1 wraps to 0.
  for (const std::string& prefix : prefixes) starts.push_back(input.find("\n" + prefix) + 1);
  return starts;
}

const std::string input =
    "q(R,S,T)\nsecond\n7, orphan\nR(a int, b char)\n1, x\n2, y, z\n\nS(a int)\n3\n4, extra\n\n"
    "5\nT(c char)\nw\nv, extra\nU(d)\n";

TEST(ReadTables, ReadersAtAnyHeadersReadAsOne) {
  const Reading one = readwith(input, {});
  ASSERT_EQ(one.status, Status::ok);
  ASSERT_EQ(one.tables.size(), 4u);
  ASSERT_EQ(one.warnings, (std::vector<LineWarning>{{3, Warning::orphanrow},
                                                    {6, Warning::droppedvalues},
                                                    {10, Warning::droppedvalues},
                                                    {13, Warning::rowheader, "T", "S"},
                                                    {15, Warning::droppedvalues},
                                                    {16, Warning::rowheader, "U", "T"}}));
  // One split lists T( before S(, so reader 1 starts further on than reader 2; tables and warnings
  // must come in file order, not in reader order.
  const std::vector<std::vector<std::string>> splits = {
      {"S("}, {"T("}, {"U("}, {"S(", "T("}, {"T(", "S("}, {"S(", "U("}, {"S(", "T(", "U("}};
  for (const auto& split : splits) {
    SCOPED_TRACE(split.size() == 1 ? split[0] : split[0] + " " + split[1]);
    const Reading many = readwith(input, startsof(input, split));
    EXPECT_EQ(many.status, one.status);
    EXPECT_EQ(many.tables, one.tables);
    EXPECT_EQ(many.warnings, one.warnings);
  }
}

TEST(ReadTables, FailuresEndTheLinesWhereTheyHappen) {
  const std::vector<std::uint64_t> starts = startsof(input, {"S(", "T("});
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas cannot capture; they set the global `faults` when
    // called, after it was reset.
    void (*fault)();
    Status status;
    bool outofmemory;
    std::vector<LineWarning> warnings;
  };
  const Case cases[] = {
      {"a later reader's read fails",
       [] { faults.preadfailsfrom = input.find("v, extra"); },
       Status::inputread,
       false,
       {{3, Warning::orphanrow},
        {6, Warning::droppedvalues},
        {10, Warning::droppedvalues},
        {13, Warning::rowheader, "T", "S"}}},
      {"a later reader runs out of memory",
       [] { faults.preadfailsfrom = input.find("v, extra"), faults.preadthrows = true; },
       Status::ok,
       true,
       {{3, Warning::orphanrow},
        {6, Warning::droppedvalues},
        {10, Warning::droppedvalues},
        {13, Warning::rowheader, "T", "S"}}},
      {"the first reader fails before the others' lines: theirs are not reached",
       [] { faults.readfailsfrom = input.find("2, y"), faults.preadthrows = true, faults.preadfailsfrom = 0; },
       Status::inputread,
       false,
       {{3, Warning::orphanrow}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    faults = {};
    // Short reads let the lines before the failing offset arrive in reads of their own.
    faults.maxread = 4;
    c.fault();
    const Reading reading = readwith(input, starts);
    // Cleared before the checks, so that the faults do not leak into later tests.
    faults = {};
    EXPECT_EQ(reading.outofmemory, c.outofmemory);
    if (!c.outofmemory) {
      EXPECT_EQ(reading.status, c.status);
    }
    EXPECT_EQ(reading.warnings, c.warnings);
  }
}

TEST(ReadInput, KeepsTheRowsOfNamedTablesAlone) {
  // S and T are not named: declared, and warned about, but without rows;
  // the same whether one reader or several read them. T's header right
  // after a row of S is warned about; U's after a row of T is not, since
  // the query names U.
  const std::string text =
      "q(R,U)\nsecond\nR(a int, b char)\n1, x\n\nS(a int)\n3\n4, extra\n\n5\n"
      "T(c char)\nw\nU(d)\n6\n";
  const testing::TempDir dir;
  testing::spit(dir.file("in"), text);
  for (const std::size_t threads : {1, 2, 3}) {
    SCOPED_TRACE(threads);
    const Tuning tuning = testing::smalltuning(threads, 16);
    LineReader in(testing::faultyio(), tuning);
    ASSERT_TRUE(in.open(dir.file("in").c_str()));
    std::string queryline;
    Store store;
    std::vector<LineWarning> warnings;
    EXPECT_EQ(readinput(in, tuning, queryline, store, warnings), Status::ok);
    // S and T keep their name, attributes and place among the tables, with a row count of 0.
    EXPECT_EQ(describe(store),
              (std::vector<std::string>{"R 1: aint bchar | 1 x", "S 0: aint", "T 0: cchar", "U 1: d | 6"}));
    EXPECT_EQ(warnings, (std::vector<LineWarning>{{8, Warning::droppedvalues}, {11, Warning::rowheader, "T", "S"}}));
  }
}

}  // namespace
}  // namespace natjoin
