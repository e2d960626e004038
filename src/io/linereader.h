// Buffered reading of text lines, over the system call table. It reports
// nothing itself: it records its failure and the caller decides.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/flat.h"
#include "base/pages.h"
#include "base/tuning.h"
#include "io/sysio.h"

namespace natjoin {

// The text of a line read up to a line feed (the feed not included): a
// carriage return right before the line feed belongs to the line end.
inline std::string_view withoutreturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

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
  Flat<char> carry_;                   // the start of a line that crosses the end of the buffer: it
                                       //   grows in place, so a long line is held once
  std::optional<std::uint64_t> size_;  // a regular file's size when opened
  Seen seen_;                          // shown every buffer read, then the end
  bool appendfeed_ = false;            // the file is read as if a line feed were appended
  bool fed_ = false;                   // that line feed has been read
};

}  // namespace natjoin
