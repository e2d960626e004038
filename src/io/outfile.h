// Buffered output to a file, over the system call table. It reports nothing
// itself: it records its failure and the caller decides, and removes what it
// wrote when the caller says the run failed.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/pages.h"
#include "base/tuning.h"
#include "io/sysio.h"

namespace natjoin {

// Buffered output to a file it opens, creating or emptying it. Writes are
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

  // Writes to a file of `directory` that no name reaches (O_TMPFILE), gone
  // once it is closed; false, with errno set, when none can be made.
  bool openunnamed(const char* directory);
  // Writes what this file holds at the end of `to`, once what it was given
  // is written; false when this file could not be written or read back.
  bool copyto(OutFile& to);
  // Returns false when the file cannot be opened for writing. A regular
  // file is locked while it is open (flock): a second OutFile on the same
  // file, in this process or another, waits here until the first has closed
  // it, then empties it, so that two runs never mix their bytes. Where the
  // first removed the file meanwhile, the second makes it anew.
  bool open(const char* path);
  // The descriptor written to, and, for a regular file it opened, its path
  // (else empty).
  int descriptor() const { return fd_; }
  const std::string& regularpath() const { return regular_; }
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
  // What was written is no result: drops what is buffered and, for a
  // regular file it opened, empties it and removes its name (its links and
  // a link's target are left empty), then closes. Other outputs (standard
  // output, a pipe, a device) keep what they were given.
  void discard();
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
  std::string regular_;             // the path of a regular file it opened
  bool owned_ = true;               // fd_ is this file's to close
  bool failed_ = false;             // a write failed
  pages::Buffer buffer_;            // bytes not yet written
  std::size_t used_ = 0;            // bytes in buffer_
  std::unique_ptr<Writer> writer_;  // started by the first flush of a full buffer
};

}  // namespace natjoin
