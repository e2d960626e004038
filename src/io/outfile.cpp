// The output file and the thread that writes its full buffers.
#include "io/outfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace natjoin {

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
  for (;;) {
    // Not emptied yet: another run may be writing it.
    fd_ = io_->open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return false;
    struct stat st {};
    if (io_->fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return true;  // a device, a pipe: nothing to empty
    regular_ = path;
    int locked = 0;
    while ((locked = io_->flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    // A file system that cannot lock is written as before; one whose name
    // now stands for another file (removed by the run waited for) is
    // opened again.
    struct stat named {};
    if (locked != 0 || (io_->stat(path, &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino)) break;
    io_->close(fd_);
    regular_.clear();
  }
  // A file empty already is not emptied again: on ext4 an emptied file is
  // written back whole when it is closed, which cost the product workload
  // (a 99 MB output) 6 %.
  struct stat now {};
  if (io_->fstat(fd_, &now) == 0 && now.st_size == 0) return true;
  if (io_->ftruncate(fd_, 0) == 0) return true;
  io_->close(fd_);
  fd_ = -1;
  regular_.clear();
  return false;
}

bool OutFile::openunnamed(const char* directory) {
  fd_ = io_->open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  return fd_ >= 0;
}

bool OutFile::copyto(OutFile& to) {
  if (!flush()) return false;
  settle();
  if (failed_) return false;
  char chunk[64 << 10];
  for (off_t at = 0;;) {
    const ssize_t n = io_->pread(fd_, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    to.put(std::string_view(chunk, static_cast<std::size_t>(n)));
    at += n;
  }
}

void OutFile::discard() {
  writer_.reset();  // what it has in hand is written first
  used_ = 0;
  if (!regular_.empty()) {
    // Closed already (its last write or its close failed): emptied by name.
    const int fd = fd_ >= 0 ? fd_ : io_->open(regular_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0);
    if (fd >= 0) io_->ftruncate(fd, 0);
    if (fd >= 0 && fd != fd_) io_->close(fd);
    io_->unlink(regular_.c_str());
  }
  if (fd_ >= 0 && owned_) io_->close(fd_);
  fd_ = -1;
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

}  // namespace natjoin
