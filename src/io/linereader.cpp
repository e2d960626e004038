// The line reader: lines out of buffers as large as the file, up to a limit.
#include "io/linereader.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace natjoin {

// Turns reads into lines: refill() replaces the buffer's contents, next() cuts lines out of it and
// gathers in carry_ a line that spans buffers, and nextending() jumps ahead inside the buffer
// before handing over to next(). The source is set once, by open(), adopt() or share(), before the
// first read. base_ + pos_ stays the file offset of the next unread byte throughout.
LineReader::LineReader(const SysIo& io, const Tuning& tuning) : io_(&io), capacity_(tuning.readbuffer) {
  assert(capacity_ > 0);
}

LineReader::~LineReader() {
  if (owned_ && fd_ >= 0) io_->close(fd_);
}

bool LineReader::open(const char* path) {
  fd_ = io_->open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd_ < 0) return false;
  owned_ = true;
  struct stat st {};
  if (io_->fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    size_ = static_cast<std::uint64_t>(st.st_size);
  makebuffer(0);
  return true;
}

void LineReader::adopt(int fd) {
  assert(fd_ < 0);
  fd_ = fd;
  makebuffer(0);
}

void LineReader::share(const LineReader& other, std::uint64_t offset) {
  assert(other.fd_ >= 0 && fd_ < 0);
  fd_ = other.fd_;
  positioned_ = true;
  appendfeed_ = other.appendfeed_;
  size_ = other.size_;
  base_ = offset;
  makebuffer(offset);
}

void LineReader::makebuffer(std::uint64_t offset) {
  std::size_t bytes = capacity_;
  if (size_) {
    const std::uint64_t rest = *size_ > offset ? *size_ - offset : 0;
    // With 100 bytes in the file, an offset of 60 and a larger capacity, this gives 41 bytes; at
    // or past the end it still gives 1, which appendfeed_ needs for its byte.
    if (rest < capacity_) bytes = static_cast<std::size_t>(rest) + 1;  // + 1: the read that meets the end finds room
  }
  buffer_ = pages::Buffer(bytes);
}

bool LineReader::unchanged(std::size_t n) const {
  if (!size_) return true;
  if (n > 0) return base_ + n <= *size_;
  struct stat st {};
  // An end of file counts only at exactly the opening size, and the size is asked for again
  // because the file may have changed since its last bytes were read.
  return base_ == *size_ && io_->fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == *size_;
}

void LineReader::watch(Seen seen) {
  assert(base_ == 0 && filled_ == 0);  // nothing read yet
  seen_ = std::move(seen);
}

void LineReader::refill() {
  base_ += filled_;
  pos_ = 0;
  filled_ = 0;
  if (fed_) {  // the appended line feed was the last byte
    ended_ = true;
    return;
  }
  ssize_t n = 0;
  do {
    // Sharing readers use pread, which leaves the descriptor's position alone, so they don't
    // disturb each other. An offset that off_t can't hold is taken as the end of the file.
    if (!positioned_)
      n = io_->read(fd_, buffer_.data(), buffer_.size());
    else if (base_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
      n = 0;
    else
      n = io_->pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(base_));
  } while (n < 0 && errno == EINTR);
  if (n < 0 || !unchanged(static_cast<std::size_t>(n))) {
    failed_ = true;
    return;
  }
  if (n == 0 && appendfeed_) {
    buffer_.data()[0] = '\n';
    n = 1;
    fed_ = true;
  }
  filled_ = static_cast<std::size_t>(n);
  // At the end of the file this passes the empty view, and a refusal empties the buffer, so both
  // set ended_ below.
  if (seen_ && !seen_({buffer_.data(), filled_})) filled_ = 0;
  ended_ = filled_ == 0;
}

bool LineReader::next(std::string_view& line) {
  // A line longer than the buffer gives its memory back once it is read.
  if (carry_.size() > capacity_) carry_ = Flat<char>();
  carry_.clear();
  for (;;) {
    if (pos_ < filled_) {
      const char* const start = buffer_.data() + pos_;
      const std::size_t available = filled_ - pos_;
      const void* feed = std::memchr(start, '\n', available);
      if (feed != nullptr) {
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
        pos_ += length + 1;
        if (carry_.empty()) {
          line = {start, length};
        } else {
          carry_.append(start, length);
          line = {carry_.data(), carry_.size()};
        }
        // Stripping comes after joining, so a carriage return and line feed split between two
        // buffers are still removed together.
        line = withoutreturn(line);
        return true;
      }
      carry_.append(start, available);
      pos_ = filled_;
    }
    if (ended_ || failed_) break;
    refill();
    // The part of a line already in carry_ is not returned after a read error.
    if (failed_) return false;
  }
  if (carry_.empty()) return false;
  line = {carry_.data(), carry_.size()};
  return true;
}

bool LineReader::nextending(char last, std::string_view& line, std::uint64_t& start) {
  for (;;) {
    if (pos_ < filled_) {
      // Lines that end before the next `last` cannot end with it: go to the
      // line it lies in, or to the last line the buffer holds the start of.
      const char* const begin = buffer_.data() + pos_;
      const void* const found = std::memchr(begin, last, filled_ - pos_);
      const char* const upto = found != nullptr ? static_cast<const char*>(found) : buffer_.data() + filled_;
      const void* const feed = memrchr(begin, '\n', static_cast<std::size_t>(upto - begin));
      // For "ab\ncd)\n" and ')', the match is at 5 and the feed before it at 2, so pos_ becomes 3,
      // the start of "cd)".
      if (feed != nullptr) pos_ = static_cast<std::size_t>(static_cast<const char*>(feed) + 1 - buffer_.data());
    }
    // Taken before next(), which moves pos_ and may refill the buffer.
    start = offset();
    if (!next(line)) return false;
    // The byte found may lie mid-line, as in "a)b", so the line's end is checked and the search
    // goes on.
    if (!line.empty() && line.back() == last) return true;
  }
}

void LineReader::skiprest() {
  while (!ended_ && !failed_) refill();
  pos_ = filled_;
}

}  // namespace natjoin
