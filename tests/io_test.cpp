/*
 * Runs the line reader and the output file against real temporary files through an I/O layer that
 * can shorten, fail or throw on chosen calls. The tests set the global `faults`, then open a
 * LineReader or OutFile on that layer and compare what comes out with text built alongside. The
 * reading tests cover plain line reading, skipping to lines with a given last byte, and reading
 * ahead on a second thread. The writing tests cover buffering, order and the reporting of
 * failures. Since `faults` is shared by all of them, the fixture resets it around each test.
 */
#include "io.h"

#include <gtest/gtest.h>

#include "fakeio.h"

namespace natjoin {
namespace {

using testing::faults;
using testing::faultyio;

// Collects the lines as strings, because the view filled by next() need not outlast the following
// call. Lines simply stop on a read error, so a caller that must tell an error from the end of the
// file passes `failed`.
std::vector<std::string> readall(const std::string& path, bool* failed = nullptr) {
  LineReader reader(faultyio());
  EXPECT_TRUE(reader.open(path.c_str()));
  std::vector<std::string> lines;
  for (std::string_view line; reader.next(line);) lines.emplace_back(line);
  if (failed) *failed = reader.failed;
  return lines;
}

// Resets the shared faults on both sides of a test, so that one which stops early on a failed
// assertion leaves nothing set. Each test has its own directory.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override { faults = {}; }
  void TearDown() override { faults = {}; }
  testing::TempDir dir;
};

// One "\r" directly before a line feed is dropped, and no other: "\r\rd" keeps both, and "last\r"
// keeps its own because no line feed follows. With reads of one byte, "\r" and "\n" arrive
// separately and must still be matched up. The length 22 keeps the zero byte inside the text.
TEST_F(IoTest, LinesEndAtLineFeedsWithoutTheirCarriageReturn) {
  const std::string path = dir.file("in");
  testing::spit(path, std::string("a\r\nb\rc\n\r\n\n\r\rd\n\0e\nlast\r", 22));
  const std::vector<std::string> expected{"a", "b\rc", "", "", "\r\rd", std::string("\0e", 2), "last\r"};
  for (const std::size_t maxread : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(maxread);
    faults.maxread = maxread;
    EXPECT_EQ(readall(path), expected);
  }
}

// A line of three buffers and 17 bytes must come back whole, both when a line feed ends it and
// when the file does.
TEST_F(IoTest, LinesLongerThanTheBuffer) {
  const std::string path = dir.file("in");
  const std::string longline(3 * LineReader::capacity + 17, 'x');
  testing::spit(path, "q\n" + longline + "\n" + longline);
  EXPECT_EQ(readall(path), (std::vector<std::string>{"q", longline, longline}));
}

TEST_F(IoTest, SkippingToLinesEndingWithAByteFindsEachAndWhereItStarts) {
  // Lines ending with ")" among others, some holding it elsewhere, read
  // from an offset, in pieces of every size; compared with reading every
  // line after the first.
  std::string text = "x)\nskip(\nR(a)\r\n)y\n)\n\n" + std::string(100, 'z') + ")\n";
  for (int i = 0; i < 300; ++i) text += i % 7 == 0 ? "t(" + std::to_string(i) + ")\n" : "r" + std::to_string(i) + ", (v)x\n";
  text += "last)";
  const std::string path = dir.file("in");
  testing::spit(path, text);
  // Offset 0 is the start of a line, 5 lies inside "skip(" and 40 inside the row of z. The first
  // next() drops the rest of the line found there, so from 40 the z line is not expected although
  // it ends with ")".
  for (const std::uint64_t from : {0, 5, 40}) {
    std::vector<std::pair<std::uint64_t, std::string>> expected;
    {
      LineReader reader(faultyio());
      ASSERT_TRUE(reader.open(path.c_str()) && reader.seek(from));
      std::string_view line;
      reader.next(line);
      // The offset is taken before next() moves on, which makes it the start of the line that
      // next() then returns.
      for (std::uint64_t start = reader.offset(); reader.next(line); start = reader.offset())
        if (!line.empty() && line.back() == ')') expected.emplace_back(start, line);
    }
    for (const std::size_t maxread : {0, 1, 3, 64}) {
      SCOPED_TRACE(::testing::Message() << "from " << from << ", reads of " << maxread);
      faults.maxread = maxread;
      LineReader reader(faultyio());
      ASSERT_TRUE(reader.open(path.c_str()) && reader.seek(from));
      std::string_view line;
      reader.next(line);
      std::vector<std::pair<std::uint64_t, std::string>> found;
      // Here nextending() sets `start` itself. "R(a)\r" must be found, since the "\r" is not part
      // of the line, and so must the final "last)", which has no line feed.
      for (std::uint64_t start = 0; reader.nextending(')', line, start);) found.emplace_back(start, line);
      EXPECT_EQ(found, expected);
      EXPECT_FALSE(reader.failed);
    }
  }
}

TEST_F(IoTest, ReadingAheadShowsEveryByteThenTheEnd) {
  const std::string path = dir.file("in");
  std::string text;
  for (int i = 0; text.size() < 5 * LineReader::capacity; ++i) text += "line " + std::to_string(i) + "\r\n";
  testing::spit(path, text + "last");
  for (const std::size_t maxread : {std::size_t{0}, std::size_t{4093}}) {
    SCOPED_TRACE(maxread);
    faults.maxread = maxread;
    LineReader reader(faultyio());
    ASSERT_TRUE(reader.open(path.c_str()));
    std::string seen;
    bool ended = false;
    // The callback sees the raw bytes, "\r" included, and returns true to go on. An empty piece
    // means the end, after which no further call may come.
    reader.start([&](std::string_view bytes) {
      EXPECT_FALSE(ended);
      ended = bytes.empty();
      seen += bytes;
      return true;
    });
    std::string lines;
    // Each line gets "\r\n" back, also the last, which had none in the file; that is why `lines`
    // is compared with "last\r\n" and `seen` with "last".
    for (std::string_view line; reader.next(line);) (lines += line) += "\r\n";
    EXPECT_TRUE(ended);
    EXPECT_FALSE(reader.failed);
    EXPECT_EQ(seen, text + "last");
    EXPECT_EQ(lines, text + "last\r\n");
  }
}

TEST_F(IoTest, ReadingAheadEndsWhereAskedOrWhereReadingFails) {
  // The first read fills the buffer, so the later ones, where the ends come,
  // are the reading thread's.
  const std::string path = dir.file("in");
  // No line feed at all: whatever is delivered forms a single line.
  testing::spit(path, std::string(3 * LineReader::capacity, 'x'));
  enum class End { asked, failed, thrown };
  struct Case {
    End end;
    int readsbeforefailure;
    int readsbeforethrow;
    std::size_t accepted;  // pieces seen() accepts
    std::size_t lines;     // lines of 'x' before the end
  };
  // When the callback refuses the third piece, the two accepted ones come out as a line of 2 *
  // capacity, and that is no failure. When the third read fails, the unfinished line is not
  // returned and `failed` is set. An exception on the reading thread must come out of next() on
  // the caller's. The last two accept three pieces, so that the callback is not what ends them.
  const Case cases[] = {
      {End::asked, -1, -1, 2, 1},
      {End::failed, 2, -1, 3, 0},
      {End::thrown, -1, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    faults = {};
    faults.readsbeforefailure = c.readsbeforefailure;
    faults.readsbeforethrow = c.readsbeforethrow;
    LineReader reader(faultyio());
    ASSERT_TRUE(reader.open(path.c_str()));
    std::size_t pieces = 0;
    reader.start([&](std::string_view) { return ++pieces <= c.accepted; });
    std::string_view line;
    if (c.end == End::thrown) {
      EXPECT_THROW(reader.next(line), std::bad_alloc);
      continue;
    }
    for (std::size_t i = 0; i < c.lines; ++i) {
      EXPECT_TRUE(reader.next(line));
      EXPECT_EQ(line.size(), c.accepted * LineReader::capacity);
    }
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(reader.failed, c.end == End::failed);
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
  // The one read that succeeds brings "a\n"; the next fails, so "a" is the only line.
  faults.maxread = 2;
  faults.readsbeforefailure = 1;
  bool failed = false;
  EXPECT_EQ(readall(path, &failed), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(failed);
}

TEST_F(IoTest, OutputSurvivesShortWritesAndLargePieces) {
  const std::string path = dir.file("out");
  // Writes are cut to 4093 bytes, so the file must go on with the rest of a piece after each short
  // write.
  faults.maxwrite = 4093;
  OutFile out(faultyio());
  ASSERT_TRUE(out.open(path.c_str()));
  std::string expected;
  // Larger than the buffer, so it cannot simply be kept whole until unput() is called. Each round
  // must end with the piece less its last byte, then "!".
  const std::string big(OutFile::capacity + 5, 'b');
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

TEST_F(IoTest, BuffersWrittenInTheBackgroundKeepTheirOrder) {
  // Several buffers' worth of small pieces: each full buffer is written by
  // the writer thread while the next one fills.
  const std::string path = dir.file("out");
  faults.maxwrite = 100003;
  OutFile out(faultyio());
  ASSERT_TRUE(out.open(path.c_str()));
  std::string expected;
  for (int i = 0; expected.size() < 4 * OutFile::capacity; ++i) {
    const std::string line = std::to_string(i) + ", value " + std::to_string(i * 7) + "\n";
    out.put(line);
    expected += line;
  }
  EXPECT_TRUE(out.close());
  EXPECT_EQ(testing::slurp(path), expected);
}

TEST_F(IoTest, BackgroundWriteFailureIsSeenAtTheNextFlush) {
  faults.failoutputwrite = true;
  OutFile out(faultyio());
  ASSERT_TRUE(out.open(dir.file("out").c_str()));
  const std::string piece(1000, 'x');
  // put() returns nothing, and a background failure shows in `failed` only once a later buffer is
  // handed over. The bound of three buffers ends the loop even if it never shows.
  for (std::size_t written = 0; written < 3 * OutFile::capacity && !out.failed; written += piece.size()) out.put(piece);
  EXPECT_TRUE(out.failed);
  EXPECT_FALSE(out.flush());
  EXPECT_FALSE(out.close());
}

TEST_F(IoTest, WriteAndCloseFailuresAreRecorded) {
  // One round fails the write and the other the close; close() must return false for both, as
  // put() reports nothing here.
  for (const bool closefails : {false, true}) {
    faults = {};
    faults.failoutputwrite = !closefails;
    faults.failoutputclose = closefails;
    OutFile out(faultyio());
    ASSERT_TRUE(out.open(dir.file("out").c_str()));
    out.put("data");
    EXPECT_FALSE(out.close()) << closefails;
  }
}

}  // namespace
}  // namespace natjoin
