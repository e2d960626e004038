// Temporary files that hold what natjoin cannot keep in memory: made in the
// temporary directory without a name, so that none is left behind however
// the process ends, written through a buffer and read back from anywhere. A
// directory in memory (tmpfs, ramfs) holds its files in the memory natjoin
// is allowed, so what they hold there is counted as memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "io/sysio.h"

namespace natjoin {

// A temporary file could not be made, written or read: where, the system's
// error number, and whether the directory is in memory (ENOMEM there: what
// the files hold passed what natjoin may hold). Thrown by TempFile; the
// driver turns it into the exit status.
struct TempFailure {
  std::string directory;
  int error;
  bool inmemory = false;
};

// Where the temporary files go, chosen once: $TMPDIR when it is set and
// not empty; else /tmp, unless /tmp is in memory and /var/tmp is a
// directory that is not: then /var/tmp.
class TempDirectory {
 public:
  // The directory the environment chooses.
  static TempDirectory chosen(const SysIo& io);
  // `path` itself.
  TempDirectory(std::string path, const SysIo& io);

  const std::string& path() const { return path_; }
  const SysIo& io() const { return *io_; }
  // Whether the files written there take memory (its file system is tmpfs
  // or ramfs), as far as can be told.
  bool inmemory() const { return inmemory_; }
  // Whether its files have held memory: memory running out since is
  // theirs as much as the join's.
  bool tookmemory() const { return tookmemory_.load(std::memory_order_relaxed); }
  // Makes a file there and closes it at once; throws TempFailure as
  // making one later would.
  void probe() const;

 private:
  friend class TempFile;
  TempDirectory(std::string path, const SysIo& io, bool inmemory);

  std::string path_;
  const SysIo* io_;
  bool inmemory_;
  mutable std::atomic<bool> tookmemory_{false};
};

// A file of a TempDirectory that no name reaches: the system removes it when
// it is closed, by the destructor or by the end of the process, whatever
// ends it. It is written at its end through a buffer of its own and read at
// any offset (what is buffered is written first). Its bytes in a directory
// in memory are counted by the memory budget while it lives. Every failure
// throws TempFailure. One thread writes a TempFile; once it is released and
// written no more, any number may read it at once.
class TempFile {
 public:
  TempFile(const TempDirectory& directory, std::size_t buffer);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends `bytes`.
  void write(std::string_view bytes) {
    if (!buffer_ || bytes.size() > capacity_ - used_) {
      flush();
      if (bytes.size() > capacity_) return writethrough(bytes);
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // The bytes written so far, buffered ones included.
  std::uint64_t size() const { return written_ + used_; }
  // Reads `n` bytes from `offset` into `to`; they must have been written.
  // Where they were all written out (by release()), it only reads.
  void read(std::uint64_t offset, char* to, std::size_t n);
  // Writes what is buffered and gives the buffer's memory back; a later
  // write takes it again.
  void release();
  // Throws the TempFailure of this file with `error` (EIO: what was read
  // back is not what was written).
  [[noreturn]] void fail(int error) const;

 private:
  void flush();
  void writethrough(std::string_view bytes);

  const TempDirectory& directory_;
  int fd_ = -1;
  std::size_t capacity_;            // of the buffer
  std::unique_ptr<char[]> buffer_;  // bytes not yet written, while it is held
  std::size_t used_ = 0;            // of the buffer
  std::uint64_t written_ = 0;       // bytes in the file
  std::uint64_t counted_ = 0;       // of them, counted by the budget
};

}  // namespace natjoin
