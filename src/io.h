// File access: the system calls natjoin makes, and buffered line input and
// output on top of them.
//
// Every system call goes through one SysIo table so that tests can make any
// of them fail; systemio() is the real one. Neither reader nor writer reports
// anything itself: each records its failure and the driver decides.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pages.h"

// Bytes a read must bring for the reader to go on on a thread of its own;
// fuzz builds set it to 1, so that small inputs take that path too.
#ifndef NATJOIN_READAHEAD_FROM
#define NATJOIN_READAHEAD_FROM (std::size_t{2} << 20)
#endif

// Bytes a line reader reads at a time; fuzz builds make it small, so that
// small inputs cross buffer ends and can be read by two threads.
#ifndef NATJOIN_READ_CAPACITY
#define NATJOIN_READ_CAPACITY (std::size_t{2} << 20)
#endif

namespace natjoin {

struct SysIo {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t count);
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  off_t (*seek)(int fd, off_t offset, int whence);
};

// The operating system's calls.
const SysIo& systemio();

// Writes all of `data` to fd, retrying short and interrupted writes.
// Returns false on the first failure.
bool writeall(const SysIo& io, int fd, std::string_view data);

// Buffered output to a file it opens, creating or truncating it. Writes are
// kept in a buffer; a full buffer is written by a thread of the OutFile's
// own while the caller fills the other one, so the system's copying overlaps
// the caller's work. The first buffer is small (`firstcapacity` bytes); once
// it fills, buffers of `capacity` bytes take over, so that a small output
// costs no large buffer. Once a write fails, `failed` is set at the next flush
// and stays set, and later writes are dropped. The file is closed by close()
// or, unchecked, on destruction.
struct OutFile {
  explicit OutFile(const SysIo& io);
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Returns false when the file cannot be opened for writing.
  bool open(const char* path);
  void put(std::string_view data) {
    if (data.size() <= buffer.size() - used) {
      copybytes(buffer.data() + used, data.data(), data.size());
      used += data.size();
    } else {
      putlarge(data);
    }
  }
  void put(char c) {
    if (used == buffer.size()) makeroom();
    buffer.data()[used++] = c;
  }
  // Takes back the last byte put, which must still be in the buffer: the
  // buffer always keeps the last byte of a put shorter than `capacity`.
  void unput() { --used; }
  // Hands the buffer to be written; returns false if any earlier write
  // failed.
  bool flush();
  // Flushes and closes; returns false if any write or the close failed.
  bool close();

  static constexpr std::size_t capacity = std::size_t{2} << 20;
  static constexpr std::size_t firstcapacity = std::size_t{64} << 10;
  const SysIo* io;
  int fd = -1;
  bool failed = false;                                  // a write failed
  pages::Buffer buffer = pages::Buffer(firstcapacity);  // bytes not yet written
  std::size_t used = 0;                                 // bytes in buffer

 private:
  struct Writer;
  void putlarge(std::string_view data);
  // Flushes, and makes the buffer a large one.
  void makeroom();
  // Waits until the writer thread, if any, has written what it was given.
  void settle();
  std::unique_ptr<Writer> writer;  // started by the first flush
  // memcpy, with short texts (most values) copied inline rather than by a call.
  static void copybytes(char* to, const char* from, std::size_t n) {
    if (n > 16) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      copyends<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
      copyends<std::uint32_t>(to, from, n);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
  }
  // Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), as two words that
  // may overlap.
  template <class Word>
  static void copyends(char* to, const char* from, std::size_t n) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + n - sizeof(Word), &tail, sizeof(Word));
  }
};

// Buffered reading of text lines from a file it opens. A line ends at a line
// feed, which is not part of it, and so is a carriage return right before the
// line feed; a last line without a line feed ends at the end of the file.
//
// After start(seen), every buffer read is shown to seen() first, in order,
// and an empty view follows the file's last byte (not a read error); when
// seen() returns false, reading ends there as if at the end of the file.
// Once a read fills the whole buffer (NATJOIN_READAHEAD_FROM bytes), so that
// the file may well go on, the rest is read, and shown, by a thread of the
// reader's own, a few buffers ahead of next(); a small file costs no thread.
// An exception thrown while reading comes out of next().
struct LineReader {
  using Seen = std::function<bool(std::string_view)>;

  explicit LineReader(const SysIo& io);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Returns false when the file cannot be opened for reading. Reads go into
  // a buffer as large as the file, up to `capacity` bytes.
  bool open(const char* path);
  // Reads on from byte `offset` of the file; returns false when the file
  // cannot be read from there. Call before next().
  bool seek(std::uint64_t offset);
  // Shows what is read to `seen` from now on, and reads ahead once the file
  // proves large; without a thread to be had, next() goes on reading. Call
  // at most once, before next().
  void start(Seen seen);
  // Sets `line` to the next line and returns true; returns false at the end
  // of the file or on a read error (then `failed` is set). The view is valid
  // until the next call. Once it has returned false, the reading thread has
  // ended and seen() is called no more.
  bool next(std::string_view& line);
  // Skips to the next line whose last byte is `last`, passing over the
  // lines before it with a search rather than line by line: sets `line` as
  // next() would, and `start` to the line's file offset. Returns false at
  // the end of the file or on a read error.
  bool nextending(char last, std::string_view& line, std::uint64_t& start);
  // Reads the rest of the file, for seen() alone; `failed` tells whether a
  // read failed.
  void skiprest();
  // The file offset where the next line starts.
  std::uint64_t offset() const { return base + pos; }
  // The file offset where the bytes read so far end.
  std::uint64_t frontier() const { return base + filled; }

  static constexpr std::size_t capacity = NATJOIN_READ_CAPACITY;
  const SysIo* io;
  int fd = -1;
  bool failed = false;                                                   // a read failed
  bool ended = false;                                                    // no more bytes will come
  pages::Buffer buffer;  // bytes read
  std::uint64_t base = 0;                                                // file offset of buffer[0]
  std::size_t pos = 0;                                                   // first unconsumed byte
  std::size_t filled = 0;                                                // bytes in buffer
  std::string carry;  // the start of a line that crosses the end of the buffer

 private:
  struct Ahead;
  // Puts the next bytes of the file in buffer; sets ended or failed when
  // there are none.
  void refill();
  Seen seen;                     // shown every buffer read, then the end
  bool readahead = false;        // start the reading thread after a full read
  std::unique_ptr<Ahead> ahead;  // the reading thread, once started
};

}  // namespace natjoin
