// A SysIo for tests: the real system calls, with faults switched on by the
// test. Descriptors are told apart by how they were opened; reads by offset
// (pread) are those of the readers that start within the input.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "io/sysio.h"
#include "support.h"

namespace natjoin::testing {

// Cuts or lengthens the file `faults.resize` names, once, when a read at
// `offset` is due.
inline void resizebefore(std::uint64_t offset);

struct Faults {
  bool failreadopen = false;                  // opening for reading fails
  int readsbeforefailure = -1;                // read() fails with EIO after this many calls; -1 never
  bool throwonread = false;                   // read() runs out of memory
  std::size_t maxread = 0;                    // read() and pread() return at most this many bytes; 0 no limit
  std::size_t maxwrite = 0;                   // write() writes at most this many bytes; 0 no limit
  int appendopenerror = 0;                    // opening for appending fails with this errno; 0 never
  bool failappendwrite = false;               // writing the appended line end fails
  bool failoutputwrite = false;               // writing the output file fails
  int outputwritesbeforefailure = -1;         // writing an output file fails after this many writes; -1 never
  bool failoutputclose = false;               // closing the output file fails
  std::uint64_t preadfailsfrom = UINT64_MAX;  // pread() from this offset on fails with EIO
  bool preadthrows = false;                   // and runs out of memory instead
  std::uint64_t readfailsfrom = UINT64_MAX;   // read() from this offset on fails with EIO
  std::string swapin;                         // once a file is opened for reading, this file takes its name
  std::string resize;                         // this file is cut or lengthened to `resizeto` bytes by the
  std::uint64_t resizeto = 0;                 //   first read() or pread() from offset `resizefrom` on
  std::uint64_t resizefrom = 0;
  std::function<void(std::uint64_t)> onread;  // called with the offset of each read() and pread()
  int tmpfileerror = 0;                       // making an unnamed file fails with this errno; 0 never
  int pwritesbeforefailure = -1;              // pwrite() fails with ENOSPC after this many calls; -1 never
  bool inmemory = false;                      // statfs() says every file system is a tmpfs
  std::vector<std::string> named;             // the files opened with O_EXCL, in order
  int appendfd = -1;                          // the descriptor opened for appending
  int outputfd = -1;                          // the descriptor opened for truncating
};

inline Faults faults;

// A fault to switch on, and the status and message a run must then end with.
struct FaultCase {
  const char* what;
  void (*fault)();
  int status;
  std::string_view message;
};

inline void resizebefore(std::uint64_t offset) {
  static std::mutex mutex;  // the readers' threads read at once
  const std::lock_guard lock(mutex);
  if (faults.resize.empty() || offset < faults.resizefrom) return;
  if (::truncate(faults.resize.c_str(), static_cast<off_t>(faults.resizeto)) != 0) std::abort();
  faults.resize.clear();
}

// Held while a call changes `faults`: a spilled step makes and writes its
// two sides' files on two threads.
inline std::mutex& faultsmutex() {
  static std::mutex mutex;
  return mutex;
}

inline const SysIo& faultyio() {
  static const SysIo io{
      [](const char* path, int flags, mode_t mode) {
        const std::lock_guard lock(faultsmutex());
        if ((flags & O_ACCMODE) == O_RDONLY && faults.failreadopen) {
          errno = EACCES;
          return -1;
        }
        if ((flags & O_APPEND) && faults.appendopenerror != 0) {
          errno = faults.appendopenerror;
          return -1;
        }
        if ((flags & O_TMPFILE) == O_TMPFILE && faults.tmpfileerror != 0) {
          errno = faults.tmpfileerror;
          return -1;
        }
        if (flags & O_EXCL) faults.named.push_back(path);
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && !faults.swapin.empty()) {
          ::rename(faults.swapin.c_str(), path);
          faults.swapin.clear();
        }
        if (flags & O_APPEND) faults.appendfd = fd;
        if ((flags & O_TRUNC) || ((flags & O_CREAT) && !(flags & O_EXCL))) faults.outputfd = fd;
        return fd;
      },
      [](int fd, void* buf, std::size_t count) -> ssize_t {
        if (faults.throwonread) throw std::bad_alloc();
        if (faults.readsbeforefailure == 0 ||
            static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR)) >= faults.readfailsfrom) {
          errno = EIO;
          return -1;
        }
        if (faults.readsbeforefailure > 0) --faults.readsbeforefailure;
        resizebefore(static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR)));
        if (faults.onread) faults.onread(static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_CUR)));
        return ::read(fd, buf, faults.maxread ? std::min(count, faults.maxread) : count);
      },
      [](int fd, void* buf, std::size_t count, off_t offset) -> ssize_t {
        if (static_cast<std::uint64_t>(offset) >= faults.preadfailsfrom) {
          if (faults.preadthrows) throw std::bad_alloc();
          errno = EIO;
          return -1;
        }
        resizebefore(static_cast<std::uint64_t>(offset));
        if (faults.onread) faults.onread(static_cast<std::uint64_t>(offset));
        return ::pread(fd, buf, faults.maxread ? std::min(count, faults.maxread) : count, offset);
      },
      [](int fd, const void* buf, std::size_t count) -> ssize_t {
        if (fd == faults.outputfd && faults.outputwritesbeforefailure >= 0 && faults.outputwritesbeforefailure-- == 0)
          faults.failoutputwrite = true;
        if ((fd == faults.appendfd && faults.failappendwrite) || (fd == faults.outputfd && faults.failoutputwrite)) {
          errno = ENOSPC;
          return -1;
        }
        return ::write(fd, buf, faults.maxwrite ? std::min(count, faults.maxwrite) : count);
      },
      [](int fd) {
        const int closed = ::close(fd);
        if (fd == faults.outputfd && faults.failoutputclose) {
          errno = EIO;
          return -1;
        }
        return closed;
      },
      [](const char* path, struct stat* st) { return ::stat(path, st); },
      [](int fd, struct stat* st) { return ::fstat(fd, st); },
      [](int fd) { return ::isatty(fd); },
      [](const char* path, mode_t mode) { return ::mkdir(path, mode); },
      [](const char* path) { return ::rmdir(path); },
      [](const char* path) { return ::unlink(path); },
      [](const char* path) { return ::opendir(path); },
      [](int fd, const void* buf, std::size_t count, off_t offset) -> ssize_t {
        {
          const std::lock_guard lock(faultsmutex());
          if (faults.pwritesbeforefailure >= 0 && faults.pwritesbeforefailure-- == 0) {
            errno = ENOSPC;
            return -1;
          }
        }
        return ::pwrite(fd, buf, count, offset);
      },
      [](const char* path, struct statfs* st) {
        const int done = ::statfs(path, st);
        if (done == 0 && faults.inmemory) st->f_type = 0x01021994;  // TMPFS_MAGIC
        return done;
      },
      [](int fd, off_t length) { return ::ftruncate(fd, length); },
      [](int fd, int operation) { return ::flock(fd, operation); },
  };
  return io;
}

}  // namespace natjoin::testing
