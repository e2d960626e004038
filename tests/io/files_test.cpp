// Tests of buffered files: lines and their ends, reading from an offset of a
// shared file, watching what is read, and output on one thread or two.
#include <gtest/gtest.h>

#include "fakeio.h"
#include "io/linereader.h"
#include "io/outfile.h"
#include "testutil.h"

namespace natjoin {
namespace {

using testing::faults;
using testing::faultyio;

// The lines are copied into strings, so the result outlives the reader. The flag is read after the
// loop because next() returns false both at the end of the file and on a read error, and failed()
// tells them apart.
std::vector<std::string> readall(const std::string& path, const Tuning& tuning = {}, bool* failed = nullptr) {
  LineReader reader(faultyio(), tuning);
  EXPECT_TRUE(reader.open(path.c_str()));
  std::vector<std::string> lines;
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  if (failed) *failed = reader.failed();
  return lines;
}

class IoTest : public ::testing::Test {
 protected:
  // The fault settings are shared by all the tests, so they are reset on both sides of a test and
  // a fault set in one can't reach the next.
  void SetUp() override { faults = {}; }
  void TearDown() override { faults = {}; }
  testing::TempDir dir;
};

TEST_F(IoTest, LinesEndAtLineFeedsWithoutTheirCarriageReturn) {
  const std::string path = dir.file("in");
  // The length of 22 is given because the text holds a zero byte, where a plain C string would
  // end. A carriage return is dropped just before a line feed: "b\rc" keeps its own, and so does
  // "last\r", which no line feed follows.
  testing::spit(path, std::string("a\r\nb\rc\n\r\n\n\r\rd\n\0e\nlast\r", 22));
  const std::vector<std::string> expected{"a", "b\rc", "", "", "\r\rd", std::string("\0e", 2), "last\r"};
  // Short reads can put a carriage return and its line feed in different reads, and the lines must
  // come out the same.
  for (const std::size_t maxread : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(maxread);
    faults.maxread = maxread;
    EXPECT_EQ(readall(path), expected);
    EXPECT_EQ(readall(path, testing::smalltuning(2, 3)), expected);
  }
}

TEST_F(IoTest, LinesLongerThanTheBuffer) {
  const std::string path = dir.file("in");
  // At 209 bytes the line spans more than three buffers of 64. Its second copy has no line feed,
  // so the end of the file must end it.
  const std::string longline(3 * 64 + 17, 'x');
  testing::spit(path, "q\n" + longline + "\n" + longline);
  EXPECT_EQ(readall(path, testing::smalltuning(2, 64)), (std::vector<std::string>{"q", longline, longline}));
}

TEST_F(IoTest, SharingReadsFromAnOffsetAndLeavesTheOtherReaderAlone) {
  const std::string path = dir.file("in");
  testing::spit(path, "one\ntwo\nthree\nfour\n");
  for (const std::size_t bytes : {2, 64}) {
    LineReader first(faultyio(), testing::smalltuning(2, bytes));
    ASSERT_TRUE(first.open(path.c_str()));
    std::string_view line;
    ASSERT_TRUE(first.next(line));
    LineReader second(faultyio(), testing::smalltuning(2, bytes));
    // "one\n" and "two\n" take 8 bytes, so offset 8 is where "three" starts. The second reader
    // opens no path of its own, yet reading it to the end must not move the first, which has
    // returned "one" and goes on with "two".
    second.share(first, 8);
    std::vector<std::string> shared;
    while (second.next(line)) shared.emplace_back(line);
    EXPECT_EQ(shared, (std::vector<std::string>{"three", "four"}));
    std::vector<std::string> rest;
    while (first.next(line)) rest.emplace_back(line);
    EXPECT_EQ(rest, (std::vector<std::string>{"two", "three", "four"}));
  }
}

TEST_F(IoTest, SkippingToLinesEndingWithAByteFindsEachAndWhereItStarts) {
  // Lines ending with ")" among others, some holding it elsewhere, read
  // from an offset, in pieces of every size; compared with reading every
  // line after the first.
  std::string text = "x)\nskip(\nR(a)\r\n)y\n)\n\n" + std::string(100, 'z') + ")\n";
  // Every seventh line ends with the byte sought, and the others hold it before their last
  // character, so finding the byte alone is not enough.
  for (int i = 0; i < 300; ++i)
    text += i % 7 == 0 ? "t(" + std::to_string(i) + ")\n" : "r" + std::to_string(i) + ", (v)x\n";
  text += "last)";
  const std::string path = dir.file("in");
  testing::spit(path, text);
  LineReader file(faultyio(), Tuning{});
  ASSERT_TRUE(file.open(path.c_str()));
  // Offset 5 falls inside "skip(", so the first whole line after it starts at 9. Offset 40 falls
  // among the z's, so that long line is passed over too.
  for (const std::uint64_t from : {0, 5, 40}) {
    std::vector<std::pair<std::uint64_t, std::string>> expected;
    {
      LineReader reader(faultyio(), Tuning{});
      reader.share(file, from);
      std::string_view line;
      reader.next(line);
      // The offset is taken before next() moves on, so start belongs to the line just returned.
      // From offset 5, "R(a)" is recorded at 9, its carriage return already gone.
      for (std::uint64_t start = reader.offset(); reader.next(line); start = reader.offset())
        if (!line.empty() && line.back() == ')') expected.emplace_back(start, line);
    }
    for (const std::size_t bytes : {1, 3, 64, 1 << 20}) {
      SCOPED_TRACE(::testing::Message() << "from " << from << ", buffers of " << bytes);
      LineReader reader(faultyio(), testing::smalltuning(2, bytes));
      reader.share(file, from);
      std::string_view line;
      // This drops the rest of the line the offset falls in, as the reference reader above does;
      // without it the two lists would differ from offset 0, where "x)" matches.
      reader.next(line);
      std::vector<std::pair<std::uint64_t, std::string>> found;
      for (std::uint64_t start = 0; reader.nextending(')', line, start);) found.emplace_back(start, line);
      EXPECT_EQ(found, expected);
      EXPECT_FALSE(reader.failed());
    }
  }
}

TEST_F(IoTest, WatchingShowsEveryByteThenTheEnd) {
  const std::string path = dir.file("in");
  std::string text;
  for (int i = 0; text.size() < 5000; ++i) text += "line " + std::to_string(i) + "\r\n";
  testing::spit(path, text + "last");
  for (const std::size_t bytes : {std::size_t{64}, std::size_t{1} << 20}) {
    SCOPED_TRACE(bytes);
    LineReader reader(faultyio(), testing::smalltuning(2, bytes));
    ASSERT_TRUE(reader.open(path.c_str()));
    std::string seen;
    bool ended = false;
    // An empty piece marks the end, and no piece may follow it. Returning true asks for more.
    reader.watch([&](std::string_view piece) {
      EXPECT_FALSE(ended);
      ended = piece.empty();
      seen += piece;
      return true;
    });
    std::string lines;
    // The line ends that next() removed are put back, which also gives "last" one it lacks in the
    // file; the watcher sees the raw bytes, without that addition.
    for (std::string_view line; reader.next(line);) (lines += line) += "\r\n";
    EXPECT_TRUE(ended);
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(seen, text + "last");
    EXPECT_EQ(lines, text + "last\r\n");
  }
}

TEST_F(IoTest, WatchingEndsWhereAskedOrWhereReadingFails) {
  const std::string path = dir.file("in");
  testing::spit(path, std::string(3 * 64, 'x'));
  enum class End { asked, failed, thrown };
  struct Case {
    End end;
    std::size_t accepted;  // pieces seen() accepts
  };
  // The file is one line of three 64-byte pieces. Accepting 2 refuses the third piece; accepting 3
  // would let the whole file through, so there the fault armed at the second piece has to end the
  // reading.
  for (const Case& c : {Case{End::asked, 2}, Case{End::failed, 3}, Case{End::thrown, 3}}) {
    SCOPED_TRACE(static_cast<int>(c.end));
    faults = {};
    LineReader reader(faultyio(), testing::smalltuning(2, 64));
    ASSERT_TRUE(reader.open(path.c_str()));
    std::size_t pieces = 0;
    bool ended = false;
    reader.watch([&](std::string_view piece) {
      ended = ended || piece.empty();
      if (++pieces == 2) {
        faults.readsbeforefailure = c.end == End::failed ? 0 : -1;
        faults.throwonread = c.end == End::thrown;
      }
      return pieces <= c.accepted;
    });
    std::string_view line;
    if (c.end == End::thrown) {
      EXPECT_THROW(reader.next(line), std::bad_alloc);
      continue;
    }
    const bool got = reader.next(line);
    // When the watcher stops the reading, the two accepted pieces come back as a last line of 128
    // bytes. After a read error the unfinished line is not returned.
    EXPECT_EQ(got, c.end == End::asked);
    if (got) {
      EXPECT_EQ(line.size(), 2u * 64);
    }
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.failed(), c.end == End::failed);
    // The empty piece stands for the real end of the file, so neither way of stopping early may
    // produce it.
    EXPECT_FALSE(ended);
  }
}

TEST_F(IoTest, EmptyFileHasNoLines) {
  const std::string path = dir.file("in");
  testing::spit(path, "");
  EXPECT_TRUE(readall(path).empty());
}

TEST_F(IoTest, ReadErrorEndsTheLinesAndIsRecorded) {
  const std::string path = dir.file("in");
  testing::spit(path, "a\nb\nc\n");
  faults.maxread = 2;
  // The first read brings "a\n" and the second fails, so "a" is still returned before the error
  // ends the lines.
  faults.readsbeforefailure = 1;
  bool failed = false;
  EXPECT_EQ(readall(path, Tuning{}, &failed), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(failed);
}

TEST_F(IoTest, OutputSurvivesShortWritesAndLargePieces) {
  for (const std::size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const std::string path = dir.file("out");
    faults.maxwrite = 4093;
    OutFile out(faultyio(), testing::smalltuning(threads, 1 << 20));
    ASSERT_TRUE(out.open(path.c_str()));
    std::string expected;
    // The piece is 5 bytes larger than the buffer, so it can't be held there whole.
    const std::string big((1 << 20) + 5, 'b');
    for (int i = 0; i < 3; ++i) {
      out.put("small,");
      out.put('c');
      out.put(big);
      out.unput();  // the last byte of a large piece is still held back
      out.put('!');
      expected += "small,c" + big.substr(0, big.size() - 1) + "!";
    }
    EXPECT_TRUE(out.close());
    EXPECT_EQ(testing::slurp(path), expected);
  }
}

TEST_F(IoTest, FullBuffersKeepTheirOrder) {
  // Many buffers' worth of small pieces: on two threads, each full buffer is
  // written by the writer thread while the next one fills.
  for (const std::size_t threads : {1, 2}) {
    SCOPED_TRACE(threads);
    const std::string path = dir.file("out");
    faults.maxwrite = 1003;
    OutFile out(faultyio(), testing::smalltuning(threads, 4096));
    ASSERT_TRUE(out.open(path.c_str()));
    std::string expected;
    // About 24 buffers are filled, and the running number makes the lines differ, so swapped
    // buffers would show in the comparison.
    for (int i = 0; expected.size() < 100000; ++i) {
      const std::string line = std::to_string(i) + ", value " + std::to_string(i * 7) + "\n";
      out.put(line);
      expected += line;
    }
    EXPECT_TRUE(out.close());
    EXPECT_EQ(testing::slurp(path), expected);
  }
}

TEST_F(IoTest, BackgroundWriteFailureIsSeenAtTheNextFlush) {
  faults.failoutputwrite = true;
  OutFile out(faultyio(), testing::smalltuning(2, 4096));
  ASSERT_TRUE(out.open(dir.file("out").c_str()));
  const std::string piece(1000, 'x');
  // A failure on the writer thread may show some pieces later, hence the polling; the bound of 100
  // pieces ends the loop even if it never shows.
  for (std::size_t written = 0; written < 100000 && !out.failed(); written += piece.size()) out.put(piece);
  EXPECT_TRUE(out.failed());
  // The failure is lasting: flush() and close() both still report it.
  EXPECT_FALSE(out.flush());
  EXPECT_FALSE(out.close());
}

TEST_F(IoTest, WriteAndCloseFailuresAreRecorded) {
  for (const bool closefails : {false, true}) {
    faults = {};
    faults.failoutputwrite = !closefails;
    faults.failoutputclose = closefails;
    OutFile out(faultyio(), Tuning{});
    ASSERT_TRUE(out.open(dir.file("out").c_str()));
    out.put("data");
    // The result of put() is not looked at, so close() has to report a failed write as well as its
    // own failure.
    EXPECT_FALSE(out.close()) << closefails;
  }
}

}  // namespace
}  // namespace natjoin
