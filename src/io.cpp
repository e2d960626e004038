// Buffered files over the system call table: the output file with its writing
// thread, and the line reader.
#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace natjoin {

namespace {

int sysopen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysstat(const char* path, struct stat* st) { return ::stat(path, st); }
int sysfstat(int fd, struct stat* st) { return ::fstat(fd, st); }

}  // namespace

const SysIo& systemio() {
  static const SysIo io{sysopen,  ::read,   ::pread, ::write, ::close,  sysstat,
                        sysfstat, ::isatty, ::mkdir, ::rmdir, ::unlink, ::opendir};
  return io;
}

bool writeall(const SysIo& io, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = io.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The thread that writes full buffers, one at a time, in order. The OutFile
// hands it a buffer only once it is idle, and takes back its empty one.
class OutFile::Writer {
 public:
  Writer(const SysIo& io, int fd, std::size_t capacity)
      : buffer_(capacity), thread_([this, &io, fd] { run(io, fd); }) {}
  ~Writer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Gives the thread `full`, holding `size` bytes, and puts in its place the
  // buffer the thread has written; the thread must be idle.
  void hand(pages::Buffer& full, std::size_t size) {
    {
      const std::lock_guard lock(mutex_);
      std::swap(full, buffer_);
      size_ = size;
    }
    changed_.notify_all();
  }
  // Waits until the thread is idle; returns false if a write has failed.
  bool settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return size_ == 0; });
    return !failed_;
  }

 private:
  void run(const SysIo& io, int fd) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return size_ > 0 || stopping_; });
      if (size_ == 0) return;
      lock.unlock();
      const bool written = writeall(io, fd, {buffer_.data(), size_});
      lock.lock();
      failed_ = failed_ || !written;
      size_ = 0;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  pages::Buffer buffer_;   // bytes being written
  std::size_t size_ = 0;   // bytes in buffer_; 0 when the thread is idle
  bool failed_ = false;    // a write failed
  bool stopping_ = false;  // the thread is to end once idle
  std::thread thread_;     // started last, once the members it uses exist
};

OutFile::OutFile(const SysIo& io, const Tuning& tuning)
    : io_(&io),
      capacity_(tuning.writebuffer),
      threaded_(tuning.threads > 1),
      buffer_(std::min(capacity_, std::size_t{64} << 10)) {
  assert(capacity_ > 0);
}

OutFile::~OutFile() {
  writer_.reset();
  if (owned_ && fd_ >= 0) io_->close(fd_);
}

bool OutFile::open(const char* path) {
  fd_ = io_->open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

void OutFile::settle() {
  if (writer_ && !writer_->settle()) failed_ = true;
}

bool OutFile::flush() {
  settle();
  if (!failed_ && used_ > 0) {
    if (!writer_ && threaded_) {
      try {
        writer_ = std::make_unique<Writer>(*io_, fd_, capacity_);
      } catch (const std::system_error&) {  // no thread to be had: write here
        threaded_ = false;
      }
    }
    if (writer_)
      writer_->hand(buffer_, used_);
    else if (!writeall(*io_, fd_, {buffer_.data(), used_}))
      failed_ = true;
  }
  used_ = 0;
  return !failed_;
}

void OutFile::makeroom() {
  flush();
  if (buffer_.size() < capacity_) buffer_ = pages::Buffer(capacity_);
}

void OutFile::putlarge(std::string_view data) {
  makeroom();
  if (data.size() >= buffer_.size()) {  // all but the last byte, which stays buffered for unput()
    settle();
    if (!failed_ && !writeall(*io_, fd_, data.substr(0, data.size() - 1))) failed_ = true;
    data.remove_prefix(data.size() - 1);
  }
  std::memcpy(buffer_.data(), data.data(), data.size());
  used_ = data.size();
}

bool OutFile::close() {
  // The last buffer is written here: there is nothing left to overlap.
  settle();
  if (!failed_ && used_ > 0 && !writeall(*io_, fd_, {buffer_.data(), used_})) failed_ = true;
  used_ = 0;
  writer_.reset();
  const int descriptor = fd_;
  fd_ = -1;
  if (owned_ && io_->close(descriptor) != 0) failed_ = true;
  return !failed_;
}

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
    if (rest < capacity_) bytes = static_cast<std::size_t>(rest) + 1;  // + 1: the read that meets the end finds room
  }
  buffer_ = pages::Buffer(bytes);
}

bool LineReader::unchanged(std::size_t n) const {
  if (!size_) return true;
  if (n > 0) return base_ + n <= *size_;
  struct stat st {};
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
  if (seen_ && !seen_({buffer_.data(), filled_})) filled_ = 0;
  ended_ = filled_ == 0;
}

bool LineReader::next(std::string_view& line) {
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
          line = carry_;
        }
        line = withoutreturn(line);
        return true;
      }
      carry_.append(start, available);
      pos_ = filled_;
    }
    if (ended_ || failed_) break;
    refill();
    if (failed_) return false;
  }
  if (carry_.empty()) return false;
  line = carry_;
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
      if (feed != nullptr) pos_ = static_cast<std::size_t>(static_cast<const char*>(feed) + 1 - buffer_.data());
    }
    start = offset();
    if (!next(line)) return false;
    if (!line.empty() && line.back() == last) return true;
  }
}

void LineReader::skiprest() {
  while (!ended_ && !failed_) refill();
  pos_ = filled_;
}

}  // namespace natjoin
