// Tests of the readers' hand-off: claims against frontiers, a claim made
// while the reader whose lines it takes is reading, and where a later reader
// starts.
#include "io/handoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

TEST(Handoff, AClaimWhileTheFirstReaderReadsEndsItsLinesThere) {
  // Reader 1 claims a start at the moment reader 0's reading reaches a chosen
  // offset (at its read from there, before its frontier moves past it):
  // reader 0 must learn of the claim as its frontier moves and stop there,
  // and the two readers together read every line once.
  const std::string text = hundredlines({});
  std::vector<std::string> all;
  for (std::size_t at = 0; at < text.size(); at += 10) all.push_back(text.substr(at, 9));
  const testing::TempDir dir;
  testing::spit(dir.file("in"), text);
  struct Case {
    std::uint64_t readat;  // the offset of reader 0's read at which reader 1 claims
    std::uint64_t start;   // where it claims: a line start beyond that
  };
  for (const Case c : {Case{0, 10}, Case{16, 20}, Case{32, 500}, Case{480, 490}, Case{976, 990}}) {
    SCOPED_TRACE(std::to_string(c.readat) + " -> " + std::to_string(c.start));
    faults = {};
    const Tuning tuning = testing::smalltuning(2, 16);
    LineReader first(testing::faultyio(), tuning);
    ASSERT_TRUE(first.open(dir.file("in").c_str()));
    Handoff handoff(2, 0);
    bool claimed = false;
    faults.onread = [&](std::uint64_t offset) {
      if (offset >= c.readat && !claimed) claimed = handoff.claim(1, c.start);
    };
    std::vector<std::string> lines;
    const auto keep = [&](std::string_view line) { lines.emplace_back(line); };
    readshare(first, handoff, 0, keep);
    faults.onread = nullptr;
    ASSERT_TRUE(claimed);
    EXPECT_EQ(lines.size(), c.start / 10) << "reader 0 stops where reader 1 starts";
    LineReader second(testing::faultyio(), tuning);
    second.share(first, c.start);
    readshare(second, handoff, 1, keep);
    EXPECT_EQ(lines, all);
  }
  faults = {};
}

}  // namespace
}  // namespace natjoin
