// Rows on disk: records that carry each row's values and its place in the
// order the result is written in, grouped in segments of temporary files.
//
// A record is a row's rank (where its left row stands), its position (where
// its right row stands), and its values, each followed by a comma as a Rows
// pool keeps them. Ranks never decrease within a segment, so each is written
// as its distance from the one before; numbers take seven bits a byte.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "spill/tempfile.h"

namespace natjoin {

// A row's values as text, each followed by a comma, in one or more
// consecutive pieces: a row made of several operands' values is never
// copied into one text on its way to a file.
using Cells = std::span<const std::string_view>;

// One row read back.
struct Record {
  std::uint64_t rank = 0;
  std::uint64_t pos = 0;
  std::string_view cells;  // valid until the next record is read
};

// Consecutive records of a temporary file.
struct Segment {
  TempFile* file = nullptr;
  std::uint64_t offset = 0;  // where the first record starts
  std::uint64_t bytes = 0;   // of every record
  std::uint64_t rows = 0;    // records
};

// Writes records at the end of a file, a segment at a time. One thread
// uses it.
class RecordWriter {
 public:
  explicit RecordWriter(TempFile& file) : file_(&file), start_(file.size()) {}

  // Appends a row. Requires: `rank` is at least the last one's since the
  // segment began.
  void put(std::uint64_t rank, std::uint64_t pos, Cells cells) {
    assert(rank >= last_);
    std::size_t length = 0;
    for (const std::string_view piece : cells) length += piece.size();
    char head[30];
    char* at = head;
    at = encode(at, rank - last_);
    at = encode(at, pos);
    at = encode(at, length);
    file_->write({head, static_cast<std::size_t>(at - head)});
    for (const std::string_view piece : cells) file_->write(piece);
    last_ = rank;
    ++rows_;
  }
  void put(std::uint64_t rank, std::uint64_t pos, std::string_view cells) { put(rank, pos, Cells(&cells, 1)); }
  // The records since the last segment ended, as a segment; the next starts.
  Segment finish() {
    const Segment segment{file_, start_, file_->size() - start_, rows_};
    start_ = file_->size();
    rows_ = 0;
    last_ = 0;
    return segment;
  }

 private:
  static char* encode(char* at, std::uint64_t n) {
    while (n >= 0x80) {
      *at++ = static_cast<char>(n | 0x80);
      n >>= 7;
    }
    *at++ = static_cast<char>(n);
    return at;
  }

  TempFile* file_;
  std::uint64_t start_;
  std::uint64_t rows_ = 0;
  std::uint64_t last_ = 0;  // the last rank written
};

// Reads a segment's records in order, through a buffer of its own, no
// larger than the segment (a part of a few rows is read often). A record
// that runs past its segment's end (bytes that are not what was written)
// throws the file's TempFailure with EIO.
class RecordReader {
 public:
  RecordReader(const Segment& segment, std::size_t buffer);
  // The next record into `record`; false after the last.
  bool next(Record& record);

 private:
  // Makes `n` bytes from the cursor on readable in the buffer.
  void need(std::size_t n);
  std::uint64_t decode();

  Segment segment_;
  std::size_t size_;  // of the buffer while held
  std::string buffer_;
  std::size_t at_ = 0;          // cursor in the buffer
  std::size_t end_ = 0;         // bytes of the buffer filled
  std::uint64_t consumed_ = 0;  // segment bytes before the buffer's first
  std::uint64_t left_;          // records not yet read
  std::uint64_t rank_ = 0;
};

}  // namespace natjoin
