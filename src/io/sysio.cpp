// The operating system's calls, and writing all of a text through them.
#include "io/sysio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace natjoin {

namespace {

// open() is variadic in C, so its address does not fit the table's three-argument pointer; this
// wrapper does.
int sysopen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int sysstat(const char* path, struct stat* st) { return ::stat(path, st); }
int sysfstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sysstatfs(const char* path, struct statfs* st) { return ::statfs(path, st); }

}  // namespace

const SysIo& systemio() {
  // Entries follow SysIo's field order: rmdir and unlink share a type, so swapping them would
  // still compile.
  static const SysIo io{sysopen, ::read,  ::pread,  ::write,   ::close,  sysstat,   sysfstat,    ::isatty,
                        ::mkdir, ::rmdir, ::unlink, ::opendir, ::pwrite, sysstatfs, ::ftruncate, ::flock};
  return io;
}

bool writeall(const SysIo& io, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = io.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could loop forever.
    if (n <= 0) return false;
    // After 4 of 10 bytes, the next pass offers the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace natjoin
