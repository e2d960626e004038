#include "io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace natjoin {

namespace {

int sysopen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysstat(const char* path, struct stat* st) { return ::stat(path, st); }

}  // namespace

const SysIo& systemio() {
  static const SysIo io{sysopen, ::read, ::write, ::close, sysstat};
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

OutFile::~OutFile() {
  if (fd >= 0) io->close(fd);
}

bool OutFile::open(const char* path) {
  fd = io->open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd >= 0;
}

bool OutFile::flush() {
  if (!failed && used > 0 && !writeall(*io, fd, {buffer.get(), used})) failed = true;
  used = 0;
  return !failed;
}

void OutFile::putlarge(std::string_view data) {
  flush();
  if (data.size() >= capacity) {  // all but the last byte, which stays buffered for unput()
    if (!failed && !writeall(*io, fd, data.substr(0, data.size() - 1))) failed = true;
    data.remove_prefix(data.size() - 1);
  }
  std::memcpy(buffer.get(), data.data(), data.size());
  used = data.size();
}

bool OutFile::close() {
  flush();
  const int descriptor = fd;
  fd = -1;
  if (io->close(descriptor) != 0) failed = true;
  return !failed;
}

LineReader::~LineReader() {
  if (fd >= 0) io->close(fd);
}

bool LineReader::open(const char* path) {
  fd = io->open(path, O_RDONLY | O_CLOEXEC, 0);
  return fd >= 0;
}

bool LineReader::next(std::string_view& line) {
  carry.clear();
  for (;;) {
    if (pos < filled) {
      const char* const start = buffer.get() + pos;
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
    const ssize_t n = io->read(fd, buffer.get(), capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      return false;
    }
    if (n == 0) ended = true;
    pos = 0;
    filled = static_cast<std::size_t>(n);
  }
  if (carry.empty()) return false;
  line = carry;
  return true;
}

}  // namespace natjoin
