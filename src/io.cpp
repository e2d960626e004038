#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace natjoin {

namespace {

int sysopen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysstat(const char* path, struct stat* st) { return ::stat(path, st); }

// Fills as much of a reader's buffer as one read() gives, retrying it when
// interrupted; returns what read() returned.
ssize_t readbuffer(const SysIo& io, int fd, const pages::Buffer& buffer) {
  for (;;) {
    const ssize_t n = io.read(fd, buffer.data(), buffer.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

const SysIo& systemio() {
  static const SysIo io{sysopen, ::read, ::write, ::close, sysstat, ::fstat, ::lseek};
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

// The thread that writes full buffers, one at a time, in order.
struct OutFile::Writer {
  Writer(const SysIo& io, int fd) : thread([this, &io, fd] { run(io, fd); }) {}
  ~Writer() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }

  void run(const SysIo& io, int fd) {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return size > 0 || stopping; });
      if (size == 0) return;
      lock.unlock();
      const bool written = writeall(io, fd, {buffer.data(), size});
      lock.lock();
      failed = failed || !written;
      size = 0;
      changed.notify_all();
    }
  }
  void settle() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return size == 0; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  pages::Buffer buffer = pages::Buffer(capacity);  // bytes being written
  std::size_t size = 0;   // bytes in buffer; 0 when the thread is idle
  bool failed = false;    // a write failed
  bool stopping = false;  // the thread is to end once idle
  std::thread thread;     // started last, once the members it uses exist
};

OutFile::OutFile(const SysIo& io) : io(&io) {}

OutFile::~OutFile() {
  writer.reset();
  if (fd >= 0) io->close(fd);
}

bool OutFile::open(const char* path) {
  fd = io->open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd >= 0;
}

void OutFile::settle() {
  if (!writer) return;
  writer->settle();
  failed = failed || writer->failed;
}

void OutFile::makeroom() {
  flush();
  if (buffer.size() < capacity) buffer = pages::Buffer(capacity);
}

bool OutFile::flush() {
  settle();
  if (!failed && used > 0) {
    if (!writer) {
      try {
        writer = std::make_unique<Writer>(*io, fd);
      } catch (const std::system_error&) {  // no thread to be had: write here
        if (!writeall(*io, fd, {buffer.data(), used})) failed = true;
        used = 0;
        return !failed;
      }
    }
    {
      const std::lock_guard lock(writer->mutex);
      std::swap(buffer, writer->buffer);
      writer->size = used;
    }
    writer->changed.notify_all();
  }
  used = 0;
  return !failed;
}

void OutFile::putlarge(std::string_view data) {
  makeroom();
  if (data.size() >= capacity) {  // all but the last byte, which stays buffered for unput()
    settle();
    if (!failed && !writeall(*io, fd, data.substr(0, data.size() - 1))) failed = true;
    data.remove_prefix(data.size() - 1);
  }
  std::memcpy(buffer.data(), data.data(), data.size());
  used = data.size();
}

bool OutFile::close() {
  flush();
  settle();
  writer.reset();
  const int descriptor = fd;
  fd = -1;
  if (io->close(descriptor) != 0) failed = true;
  return !failed;
}

// The thread that reads ahead: it fills free buffers in turn and queues
// them, ending the queue with an empty buffer.
struct LineReader::Ahead {
  static constexpr std::size_t depth = 4;  // buffers read and not yet consumed, at most

  struct Piece {
    pages::Buffer bytes;
    std::size_t size = 0;                // 0 ends the queue
    bool failed = false;                 // the end is a read error
    std::exception_ptr error;            // the end is this exception
  };

  Ahead(const SysIo& io, int fd, std::size_t size, const Seen& seen)
      : thread([this, &io, fd, size, &seen] { run(io, fd, size, seen); }) {}
  ~Ahead() {
    {
      const std::lock_guard lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    thread.join();
  }

  // Reads into buffers of `size` bytes.
  void run(const SysIo& io, int fd, std::size_t size, const Seen& seen) {
    Piece piece;
    try {
      for (std::size_t made = 0;;) {
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [&] { return stopping || !spare.empty() || made < depth; });
          if (stopping) return;
          if (!spare.empty()) {
            piece.bytes = std::move(spare.back());
            spare.pop_back();
          } else {
            ++made;
          }
        }
        if (piece.bytes.size() == 0) piece.bytes = pages::Buffer(size);
        const ssize_t n = readbuffer(io, fd, piece.bytes);
        piece.failed = n < 0;
        piece.size = n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n >= 0 && !seen({piece.bytes.data(), piece.size})) piece.size = 0;
        const bool last = piece.size == 0;
        push(std::move(piece));
        piece = Piece{};
        if (last) return;
      }
    } catch (...) {
      piece = Piece{};
      piece.error = std::current_exception();
      push(std::move(piece));
    }
  }
  void push(Piece piece) {
    {
      const std::lock_guard lock(mutex);
      queue.push_back(std::move(piece));
    }
    changed.notify_all();
  }
  Piece pop() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return !queue.empty(); });
    Piece piece = std::move(queue.front());
    queue.pop_front();
    return piece;
  }
  void giveback(pages::Buffer bytes) {
    {
      const std::lock_guard lock(mutex);
      spare.push_back(std::move(bytes));
    }
    changed.notify_all();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Piece> queue;                         // read, not yet consumed
  std::vector<pages::Buffer> spare;     // consumed, free to read into
  bool stopping = false;                           // the thread is to end
  std::thread thread;                              // started last, once the members it uses exist
};

LineReader::LineReader(const SysIo& io) : io(&io) {}

LineReader::~LineReader() {
  ahead.reset();
  if (fd >= 0) io->close(fd);
}

bool LineReader::open(const char* path) {
  fd = io->open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st {};
  std::size_t size = capacity;
  if (io->fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) < capacity)
    size = static_cast<std::size_t>(st.st_size) + 1;  // + 1: the read that meets the end finds room
  buffer = pages::Buffer(size);
  return true;
}

bool LineReader::seek(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  if (io->seek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return false;
  base = offset;
  return true;
}

void LineReader::start(Seen shown) {
  seen = std::move(shown);
  readahead = true;
}

void LineReader::refill() {
  base += filled;
  pos = 0;
  filled = 0;
  if (ahead) {
    if (buffer.size() > 0) ahead->giveback(std::move(buffer));
    Ahead::Piece piece = ahead->pop();
    if (piece.size == 0) {
      ahead.reset();
      ended = true;
      failed = piece.failed;
      if (piece.error) std::rethrow_exception(piece.error);
      return;
    }
    buffer = std::move(piece.bytes);
    filled = piece.size;
    return;
  }
  const ssize_t n = readbuffer(*io, fd, buffer);
  if (n < 0) {
    failed = true;
    return;
  }
  filled = static_cast<std::size_t>(n);
  if (seen && !seen({buffer.data(), filled})) filled = 0;
  ended = filled == 0;
  if (readahead && filled > 0 && filled >= NATJOIN_READAHEAD_FROM) {
    readahead = false;
    try {
      ahead = std::make_unique<Ahead>(*io, fd, buffer.size(), seen);
    } catch (const std::system_error&) {  // no thread to be had: go on reading here
    }
  }
}

bool LineReader::nextending(char last, std::string_view& line, std::uint64_t& start) {
  for (;;) {
    if (pos < filled) {
      // Lines that end before the next `last` cannot end with it: go to the
      // line it lies in, or to the last line the buffer holds the start of.
      const char* const begin = buffer.data() + pos;
      const void* const found = std::memchr(begin, last, filled - pos);
      const char* const upto = found != nullptr ? static_cast<const char*>(found) : buffer.data() + filled;
      const void* const feed = memrchr(begin, '\n', static_cast<std::size_t>(upto - begin));
      if (feed != nullptr) pos = static_cast<std::size_t>(static_cast<const char*>(feed) + 1 - buffer.data());
    }
    start = offset();
    if (!next(line)) return false;
    if (!line.empty() && line.back() == last) return true;
  }
}

void LineReader::skiprest() {
  while (!ended && !failed) refill();
  pos = filled;
}

bool LineReader::next(std::string_view& line) {
  carry.clear();
  for (;;) {
    if (pos < filled) {
      const char* const start = buffer.data() + pos;
      const std::size_t available = filled - pos;
      const void* feed = std::memchr(start, '\n', available);
      if (feed != nullptr) {
        const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
        pos += length + 1;
        if (carry.empty()) {
          line = {start, length};
        } else {
          carry.append(start, length);
          line = carry;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return true;
      }
      carry.append(start, available);
      pos = filled;
    }
    if (ended || failed) break;
    refill();
    if (failed) return false;
  }
  if (carry.empty()) return false;
  line = carry;
  return true;
}

}  // namespace natjoin
