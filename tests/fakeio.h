// A SysIo for tests: the real system calls, with faults switched on by the
// test. Descriptors are told apart by how they were opened.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "io.h"

namespace natjoin::testing {

struct Faults {
  bool failreadopen = false;     // opening for reading fails
  int readsbeforefailure = -1;   // read() fails with EIO after this many calls; -1 never
  bool throwonread = false;      // read() runs out of memory
  int readsbeforethrow = -1;     // read() runs out of memory after this many calls; -1 never
  std::size_t maxread = 0;       // read() returns at most this many bytes; 0 no limit
  std::size_t maxwrite = 0;      // write() writes at most this many bytes; 0 no limit
  bool failappendwrite = false;  // writing the appended line end fails
  bool failoutputwrite = false;  // writing the output file fails
  bool failoutputclose = false;  // closing the output file fails
  bool failseek = false;         // lseek() fails
  // Reading in two: the first reader's reads from byte `holdfrom` on wait
  // until the second reader (whose descriptors are those a seek moved) has
  // closed them, so that the test, not the scheduler, decides which lines
  // each reads. 0: no waiting.
  std::uint64_t holdfrom = 0;
  std::uint64_t tailfailsafter = 0;  // the second reader's reads fail once it has read this many bytes; 0 never
  std::uint64_t firstfailsfrom = 0;  // the first reader's reads from this offset on fail; 0 never
  std::string swapin;                // once a file is opened for reading, this file takes its name
  bool tailthrows = false;           // and run out of memory rather than fail
  int appendfd = -1;             // the descriptor opened for appending
  int outputfd = -1;             // the descriptor opened for truncating
};

inline Faults faults;
// What the second reader did.
struct Tail {
  std::mutex mutex;
  std::set<int> fds;            // descriptors a seek moved, still open
  std::vector<off_t> seeks;     // the offsets seeks asked for
  std::uint64_t bytes = 0;      // bytes read through descriptors a seek moved
  bool seeked(int fd) {
    const std::lock_guard lock(mutex);
    return fds.count(fd) != 0;
  }
  bool done() {
    const std::lock_guard lock(mutex);
    return !seeks.empty() && fds.empty();
  }
  void reset() {
    const std::lock_guard lock(mutex);
    fds.clear();
    seeks.clear();
    bytes = 0;
  }
};
inline Tail tail;

inline const SysIo& faultyio() {
  static const SysIo io{
      [](const char* path, int flags, mode_t mode) {
        if ((flags & O_ACCMODE) == O_RDONLY && faults.failreadopen) {
          errno = EACCES;
          return -1;
        }
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY && !faults.swapin.empty()) {
          ::rename(faults.swapin.c_str(), path);
          faults.swapin.clear();
        }
        if (flags & O_APPEND) faults.appendfd = fd;
        if (flags & O_TRUNC) faults.outputfd = fd;
        return fd;
      },
      [](int fd, void* buf, std::size_t count) -> ssize_t {
        if (faults.throwonread || faults.readsbeforethrow == 0) throw std::bad_alloc();
        if (faults.readsbeforethrow > 0) --faults.readsbeforethrow;
        if (faults.readsbeforefailure == 0) {
          errno = EIO;
          return -1;
        }
        if (faults.readsbeforefailure > 0) --faults.readsbeforefailure;
        const bool second = tail.seeked(fd);
        if (faults.holdfrom > 0 && !second && ::lseek(fd, 0, SEEK_CUR) >= static_cast<off_t>(faults.holdfrom))
          for (int waited = 0; waited < 2000 && !tail.done(); ++waited) ::usleep(1000);
        if (faults.firstfailsfrom > 0 && !second && ::lseek(fd, 0, SEEK_CUR) >= static_cast<off_t>(faults.firstfailsfrom)) {
          errno = EIO;
          return -1;
        }
        if (second && faults.tailfailsafter > 0) {
          const std::lock_guard lock(tail.mutex);
          if (tail.bytes >= faults.tailfailsafter) {
            if (faults.tailthrows) throw std::bad_alloc();
            errno = EIO;
            return -1;
          }
        }
        const ssize_t n = ::read(fd, buf, faults.maxread ? std::min(count, faults.maxread) : count);
        if (n > 0 && second) {
          const std::lock_guard lock(tail.mutex);
          tail.bytes += static_cast<std::uint64_t>(n);
        }
        return n;
      },
      [](int fd, const void* buf, std::size_t count) -> ssize_t {
        if ((fd == faults.appendfd && faults.failappendwrite) || (fd == faults.outputfd && faults.failoutputwrite)) {
          errno = ENOSPC;
          return -1;
        }
        return ::write(fd, buf, faults.maxwrite ? std::min(count, faults.maxwrite) : count);
      },
      [](int fd) {
        {
          const std::lock_guard lock(tail.mutex);
          tail.fds.erase(fd);
        }
        const int closed = ::close(fd);
        if (fd == faults.outputfd && faults.failoutputclose) {
          errno = EIO;
          return -1;
        }
        return closed;
      },
      [](const char* path, struct stat* st) { return ::stat(path, st); },
      [](int fd, struct stat* st) { return ::fstat(fd, st); },
      [](int fd, off_t offset, int whence) {
        const std::lock_guard lock(tail.mutex);
        tail.seeks.push_back(offset);
        if (faults.failseek) {
          errno = ESPIPE;
          return off_t{-1};
        }
        tail.fds.insert(fd);
        return ::lseek(fd, offset, whence);
      },
  };
  return io;
}

// A temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/natjoin-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void spit(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace natjoin::testing
