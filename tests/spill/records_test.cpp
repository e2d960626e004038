// Records written to a temporary file and read back: every number the
// encoding's byte boundaries and its widest value touch, a value longer
// than the read buffer, and bytes that are not what was written.
#include "spill/records.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support.h"

namespace natjoin {
namespace {

struct Written {
  std::uint64_t rank;
  std::uint64_t pos;
  std::string cells;
};

TEST(Records, ReadBackAsWritten) {
  const testing::TempDir dir;
  const TempDirectory temp(dir.path.string(), systemio());
  TempFile file(temp, 4096);
  const std::uint64_t top = std::uint64_t{1} << 63;
  const std::vector<Written> rows = {
      {0, 0, ""},
      {127, 127, "a,"},
      {128, 128, "b,c,"},
      {255, 16383, std::string(200, 'x') + ","},
      {16384, 16384, "d,"},
      {16384, top, "same rank,"},
      {top, UINT64_MAX, std::string(300000, 'y') + ","},  // longer than the read buffer
      {UINT64_MAX, 1, "last,"},
  };
  RecordWriter writer(file);
  writer.put(5, 5, "before the segment,");
  writer.finish();
  for (const Written& w : rows) writer.put(w.rank, w.pos, w.cells);
  const Segment segment = writer.finish();
  ASSERT_EQ(segment.rows, rows.size());
  RecordReader reader(segment, 64);
  Record record;
  for (const Written& w : rows) {
    ASSERT_TRUE(reader.next(record)) << "record of rank " << w.rank;
    EXPECT_EQ(record.rank, w.rank);
    EXPECT_EQ(record.pos, w.pos) << "record of rank " << w.rank;
    EXPECT_TRUE(record.cells == w.cells) << "record of rank " << w.rank;
  }
  EXPECT_FALSE(reader.next(record));
}

TEST(Records, BytesThatAreNotWhatWasWrittenFailAsTheFile) {
  const testing::TempDir dir;
  const TempDirectory temp(dir.path.string(), systemio());
  const struct {
    const char* what;
    std::string bytes;  // of the segment
  } cases[] = {
      {"a length past the segment's end", std::string("\x00\x00\x7f", 3) + "abc"},
      {"a number that never ends", std::string(12, '\xff')},
      {"a head cut short", std::string("\x01\x80", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(temp, 4096);
    file.write(c.bytes);
    RecordReader reader(Segment{&file, 0, c.bytes.size(), 1}, 64);
    Record record;
    try {
      reader.next(record);
      ADD_FAILURE() << "read as a record";
    } catch (const TempFailure& failure) {
      EXPECT_EQ(failure.error, EIO);
      EXPECT_EQ(failure.directory, dir.path.string());
    }
  }
}

}  // namespace
}  // namespace natjoin
