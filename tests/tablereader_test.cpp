// Tests of reading the tables by several readers: the hand-off between them at
// explicit offsets, the choice of a start, and tables, warnings and statuses
// equal to one reader's.
#include "tablereader.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakeio.h"
#include "testutil.h"

namespace natjoin {
namespace {

using testing::faults;
constexpr std::uint64_t none = Handoff::none;

TEST(Handoff, ClaimsBeyondTheFrontierOfTheReaderWhoseLinesTheyAre) {
  Handoff h(3, 100);  // reader 0 has read the bytes before 100
  EXPECT_FALSE(h.claim(1, 50));
  EXPECT_FALSE(h.claim(1, 100));
  EXPECT_TRUE(h.claim(1, 150));
  EXPECT_FALSE(h.claim(1, 200)) << "a reader claims once";
  EXPECT_EQ(h.reach(0, 120), 150u);
  EXPECT_FALSE(h.claim(2, 150)) << "one start, one reader";
  EXPECT_TRUE(h.claim(2, 140)) << "among reader 0's lines, beyond its frontier";
  EXPECT_EQ(h.reach(0, 130), 140u);
  EXPECT_EQ(h.reach(2, 145), 150u);
  EXPECT_EQ(h.reach(1, 400), none);
  EXPECT_EQ(h.end(1), none);
  EXPECT_EQ(h.start(0), 0u);
  EXPECT_EQ(h.start(1), 150u);
  EXPECT_EQ(h.start(2), 140u);

  Handoff ended(2, 0);
  EXPECT_EQ(ended.end(0), none);
  EXPECT_FALSE(ended.claim(1, 10)) << "no claim among the lines of a reader that has ended";
  Handoff passed(3, 0);
  EXPECT_TRUE(passed.claim(1, 100));
  EXPECT_EQ(passed.reach(1, 300), none);
  EXPECT_FALSE(passed.claim(2, 200)) << "reader 1 has read past 200";
  EXPECT_TRUE(passed.claim(2, 301));
  EXPECT_EQ(passed.reach(1, 300), 301u);
}

// 100 lines of 10 bytes, line i at offset 10 i; those numbered in `headers`
// are header lines, the others data lines that end with ")".
std::string hundredlines(const std::vector<int>& headers) {
  std::string text;
  for (int i = 0; i < 100; ++i) {
    const std::string number = (i < 10 ? "0" : "") + std::to_string(i);
    const bool header = std::find(headers.begin(), headers.end(), i) != headers.end();
    text += (header ? "T" + number + "(abcd)" : "v" + number + "xxxxx)") + "\n";
  }
  return text;
}

TEST(ClaimNear, TakesTheNearestHeaderTheReaderBeforeHasNotPassed) {
  // Lines of 10 bytes: line i starts at 10 i. The window runs from line 30
  // (where scanning starts, the line it falls in passed over) to line 70,
  // the target is line 50.
  struct Case {
    const char* what;
    std::vector<int> headers;
    std::uint64_t frontier;  // of reader 0
    std::uint64_t claimed;   // none: nothing
  };
  const Case cases[] = {
      {"the nearest after the target", {35, 52, 60}, 0, 520},
      {"the nearest before the target", {10, 35, 49, 60}, 0, 490},
      {"equally near: the one before", {45, 55}, 0, 450},
      {"none in the window", {10, 29, 75}, 0, none},
      {"only one before the target", {40}, 0, 400},
      {"the nearest passed: the next one", {45, 48, 56, 62}, 500, 560},
      {"the nearest before passed: the one after", {48, 53}, 490, 530},
      {"every one passed", {40, 52}, 600, none},
  };
  const testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = hundredlines(c.headers);
    ASSERT_EQ(text.size(), 1000u);
    testing::spit(dir.file("in"), text);
    const Tuning tuning = testing::smalltuning(2, 64);
    LineReader file(testing::faultyio(), tuning);
    ASSERT_TRUE(file.open(dir.file("in").c_str()));
    LineReader scan(testing::faultyio(), tuning);
    scan.share(file, 300);
    Handoff handoff(2, c.frontier);
    const std::optional<std::uint64_t> claimed = claimnear(scan, handoff, 1, 500, 700);
    EXPECT_EQ(claimed.value_or(none), c.claimed);
    EXPECT_EQ(handoff.start(1), c.claimed);
  }
}

TEST(ShareOf, EveryReaderLooksThroughItsWholeShare) {
  struct Case {
    std::uint64_t size;
    std::size_t readers;
  };
  // A two-table input of 5.7 MB whose second table starts at 69%: a window
  // ending short of the file's end missed it, and one reader read it all.
  for (const Case c : {Case{5683075, 2}, Case{100, 2}, Case{1000, 3}, Case{1 << 30, 7}, Case{7, 7}}) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.readers) + " readers");
    std::uint64_t before = 0;  // the previous reader's target
    for (std::size_t r = 1; r < c.readers; ++r) {
      const Share share = shareof(c.size, c.readers, r);
      EXPECT_LE(share.from, share.target);
      EXPECT_LT(before, share.target);
      const std::uint64_t end = r + 1 < c.readers ? shareof(c.size, c.readers, r + 1).target : c.size;
      EXPECT_EQ(share.to, end);
      before = share.target;
    }
    // The first reader, which also echoes every byte, gets about half a share.
    const Share first = shareof(c.size, c.readers, 1);
    EXPECT_NEAR(double(first.target), double(first.to - first.target) / 2, 1 + c.size / 1000.0);
  }
}

// The tables of a store, as text.
std::vector<std::string> describe(const Store& store) {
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
  Handoff handoff(starts.size() + 1, in.frontier());
  for (std::size_t r = 0; r < starts.size(); ++r) EXPECT_TRUE(handoff.claim(r + 1, starts[r])) << starts[r];
  Reading reading;
  Store store;
  try {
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
                                                    {15, Warning::droppedvalues}}));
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
       {{3, Warning::orphanrow}, {6, Warning::droppedvalues}, {10, Warning::droppedvalues}}},
      {"a later reader runs out of memory",
       [] { faults.preadfailsfrom = input.find("v, extra"), faults.preadthrows = true; },
       Status::ok,
       true,
       {{3, Warning::orphanrow}, {6, Warning::droppedvalues}, {10, Warning::droppedvalues}}},
      {"the first reader fails before the others' lines: theirs are not reached",
       [] { faults.readfailsfrom = input.find("2, y"), faults.preadthrows = true, faults.preadfailsfrom = 0; },
       Status::inputread,
       false,
       {{3, Warning::orphanrow}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    faults = {};
    faults.maxread = 4;
    c.fault();
    const Reading reading = readwith(input, starts);
    faults = {};
    EXPECT_EQ(reading.outofmemory, c.outofmemory);
    if (!c.outofmemory) {
      EXPECT_EQ(reading.status, c.status);
    }
    EXPECT_EQ(reading.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace natjoin
