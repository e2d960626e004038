// File access: the system calls natjoin makes, and buffered line input and
// output on top of them.
//
// Every system call goes through one SysIo table so that tests can make any
// of them fail; systemio() is the real one. Neither reader nor writer reports
// anything itself: each records its failure and the driver decides.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pages.h"
#include "tuning.h"

namespace natjoin {

struct SysIo {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t count);
  ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  int (*isatty)(int fd);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*unlink)(const char* path);
  DIR* (*opendir)(const char* path);
};

// The operating system's calls.
const SysIo& systemio();

// Writes all of `data` to fd, retrying short and interrupted writes.
// Returns false on the first failure.
bool writeall(const SysIo& io, int fd, std::string_view data);

// The text of a line read up to a line feed (the feed not included): a
// carriage return right before the line feed belongs to the line end.
inline std::string_view withoutreturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Buffered output to a file it opens, creating or truncating it. Writes are
// kept in a buffer. The first buffer is small, so that a small output costs
// no large buffer; once it fills, buffers of Tuning::writebuffer bytes take
// over, and with more than one thread to use, each full buffer is written by
// a thread of the OutFile's own while the caller fills the next, so that the
// system's copying overlaps the caller's work. Once a write fails, failed()
// is true from the next flush on, and later writes are dropped. The file is
// closed by close() or, unchecked, on destruction. One thread uses an
// OutFile; its writing thread is its own.
class OutFile {
 public:
  OutFile(const SysIo& io, const Tuning& tuning);
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile();

  // Returns false when the file cannot be opened for writing.
  bool open(const char* path);
  // Writes to `fd`, already open (standard output), which close() leaves
  // open.
  void adopt(int fd) {
    assert(fd_ < 0);
    fd_ = fd;
    owned_ = false;
  }
  void put(std::string_view data) {
    if (data.size() <= buffer_.size() - used_) {
      copybytes(buffer_.data() + used_, data.data(), data.size());
      used_ += data.size();
    } else {
      putlarge(data);
    }
  }
  void put(char c) {
    if (used_ == buffer_.size()) makeroom();
    buffer_.data()[used_++] = c;
  }
  // Takes back the last byte put, which must still be in the buffer: the
  // buffer always keeps the last byte of a put.
  void unput() {
    assert(used_ > 0);
    --used_;
  }
  // Hands the buffer to be written; returns false if any earlier write
  // failed.
  bool flush();
  // Writes what is left and closes; returns false if any write or the close
  // failed.
  bool close();
  // Whether a write has failed.
  bool failed() const { return failed_; }

 private:
  class Writer;
  void putlarge(std::string_view data);
  // Flushes, and makes the buffer a large one.
  void makeroom();
  // Waits until the writer thread, if any, has written what it was given.
  void settle();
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

  const SysIo* io_;
  std::size_t capacity_;  // bytes of a large buffer
  bool threaded_;         // full buffers may be written by a thread of their own
  int fd_ = -1;
  bool owned_ = true;               // fd_ is this file's to close
  bool failed_ = false;             // a write failed
  pages::Buffer buffer_;            // bytes not yet written
  std::size_t used_ = 0;            // bytes in buffer_
  std::unique_ptr<Writer> writer_;  // started by the first flush of a full buffer
};

// Buffered reading of text lines from a file. A line ends at a line feed,
// which is not part of it, and so is a carriage return right before the line
// feed (see withoutreturn()); a last line without a line feed ends at the end
// of the file. Reads go into a buffer as large as the file, up to
// Tuning::readbuffer bytes.
//
// A regular file is read as it was when it was opened: a file that another
// process shortens or lengthens meanwhile is a read failure, found where a
// read meets an end other than the size it had, so that no reader sees part
// of one file and part of another. One thread uses a LineReader; readers
// that share a file may each read on a thread of their own at once.
class LineReader {
 public:
  using Seen = std::function<bool(std::string_view)>;

  LineReader(const SysIo& io, const Tuning& tuning);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Opens `path` to read it from its start; returns false when it cannot be
  // opened for reading.
  bool open(const char* path);
  // Reads `fd`, already open (standard input), from where it stands to its
  // end, as a stream whatever it is; does not close it.
  void adopt(int fd);
  // Reads the file that `other` has open, from byte `offset` on, through
  // other's descriptor and without moving other's reading. `other` must have
  // opened a file and outlive this reader.
  void share(const LineReader& other, std::uint64_t offset);
  // Reads the file as if one line feed were appended to it, for a file that
  // is not to be written to: a last line without a line feed then ends like
  // any other, and a file that ends with one gains an empty last line. The
  // line feed is shown to seen() as the file's last byte. Readers that share
  // this one's file do the same. Call before next().
  void appendfeed() { appendfeed_ = true; }
  // Shows every buffer read to `seen` first, in order, and an empty view
  // after the file's last byte (not after a read error); when seen() returns
  // false, reading ends there as if at the end of the file. Call before next().
  void watch(Seen seen);
  // Sets `line` to the next line and returns true; returns false at the end
  // of the file or on a read error (then failed() is true). The view is valid
  // until the next call.
  bool next(std::string_view& line);
  // Skips to the next line whose last byte is `last`, passing over the lines
  // before it with a search rather than line by line: sets `line` as next()
  // would, and `start` to the line's file offset. Returns false at the end of
  // the file or on a read error.
  bool nextending(char last, std::string_view& line, std::uint64_t& start);
  // Reads the rest of the file, for seen() alone.
  void skiprest();

  // The file offset where the next line starts.
  std::uint64_t offset() const { return base_ + pos_; }
  // The file offset where the bytes read so far end.
  std::uint64_t frontier() const { return base_ + filled_; }
  // Whether a read failed.
  bool failed() const { return failed_; }
  // The size of a regular file of some bytes as it was opened; nothing for
  // an empty file or one that is not regular (a pipe).
  std::optional<std::uint64_t> regularsize() const { return size_; }
  // The system calls it reads through.
  const SysIo& io() const { return *io_; }

 private:
  // Puts the next bytes of the file in the buffer; sets ended_ or failed_
  // when there are none.
  void refill();
  // Makes a buffer for the bytes from `offset` on.
  void makebuffer(std::uint64_t offset);
  // Whether a read of `n` bytes at base_ agrees with the size the file had
  // when it was opened.
  bool unchanged(std::size_t n) const;

  const SysIo* io_;
  std::size_t capacity_;  // bytes of a full buffer
  int fd_ = -1;
  bool owned_ = false;                 // fd_ is this reader's to close
  bool positioned_ = false;            // reads go by offset (pread), not by the descriptor's position
  bool failed_ = false;                // a read failed
  bool ended_ = false;                 // no more bytes will come
  pages::Buffer buffer_;               // bytes read
  std::uint64_t base_ = 0;             // file offset of buffer_[0]
  std::size_t pos_ = 0;                // first unconsumed byte
  std::size_t filled_ = 0;             // bytes in buffer_
  std::string carry_;                  // the start of a line that crosses the end of the buffer
  std::optional<std::uint64_t> size_;  // a regular file's size when opened
  Seen seen_;                          // shown every buffer read, then the end
  bool appendfeed_ = false;            // the file is read as if a line feed were appended
  bool fed_ = false;                   // that line feed has been read
};

}  // namespace natjoin
