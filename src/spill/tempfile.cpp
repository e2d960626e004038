// Temporary files: made unnamed (O_TMPFILE, or a name removed at once where
// the file system has no such files), written and read with the system calls
// retried as they require, their bytes counted where they take memory.
#include "spill/tempfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <utility>

#include "base/budget.h"

namespace natjoin {

namespace {

// Whether the files of directory `path` are held in memory.
bool memorybacked(const char* path, const SysIo& io) {
  struct statfs st {};
  if (io.statfs(path, &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// Whether `path` is a directory.
bool directory(const char* path, const SysIo& io) {
  struct stat st {};
  return io.stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A new file of `directory` that no name reaches, or -1 with errno set.
int unnamed(const std::string& directory, const SysIo& io) {
  const int fd = io.open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // No unnamed files here: a name that lives only until it is removed.
  static std::atomic<unsigned> made{0};
  for (int tries = 0; tries < 100; ++tries) {
    const std::string path = directory + "/natjoin." + std::to_string(::getpid()) + "." + std::to_string(made++);
    const int named = io.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (named < 0 && errno == EEXIST) continue;
    if (named >= 0 && io.unlink(path.c_str()) != 0) {
      const int error = errno;
      io.close(named);
      errno = error;
      return -1;
    }
    return named;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

TempDirectory TempDirectory::chosen(const SysIo& io) {
  const char* const set = std::getenv("TMPDIR");
  if (set != nullptr && *set != '\0') return TempDirectory(set, io);
  const bool inmemory = memorybacked("/tmp", io);
  if (inmemory && directory("/var/tmp", io) && !memorybacked("/var/tmp", io)) return TempDirectory("/var/tmp", io);
  return TempDirectory("/tmp", io, inmemory);
}

TempDirectory::TempDirectory(std::string path, const SysIo& io)
    : path_(std::move(path)), io_(&io), inmemory_(memorybacked(path_.c_str(), io)) {}

TempDirectory::TempDirectory(std::string path, const SysIo& io, bool inmemory)
    : path_(std::move(path)), io_(&io), inmemory_(inmemory) {}

void TempDirectory::probe() const {
  const int fd = unnamed(path_, *io_);
  if (fd < 0) throw TempFailure{path_, errno, inmemory_};
  io_->close(fd);
}

TempFile::TempFile(const TempDirectory& directory, std::size_t buffer)
    : directory_(directory), capacity_(std::max<std::size_t>(buffer, 4096)) {
  fd_ = unnamed(directory_.path(), directory_.io());
  if (fd_ < 0) fail(errno);
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) directory_.io().close(fd_);
  budget::give(counted_);
}

void TempFile::fail(int error) const { throw TempFailure{directory_.path(), error, directory_.inmemory()}; }

void TempFile::writethrough(std::string_view bytes) {
  if (directory_.inmemory()) {
    try {
      budget::take(bytes.size());
    } catch (const std::bad_alloc&) {
      fail(ENOMEM);
    }
    counted_ += bytes.size();
    directory_.tookmemory_.store(true, std::memory_order_relaxed);
  }
  while (!bytes.empty()) {
    const ssize_t n = directory_.io().pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    written_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TempFile::flush() {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  if (used_ == 0) return;
  writethrough({buffer_.get(), used_});
  used_ = 0;
}

void TempFile::release() {
  flush();
  buffer_.reset();
}

void TempFile::read(std::uint64_t offset, char* to, std::size_t n) {
  if (offset + n > written_) flush();
  while (n > 0) {
    const ssize_t got = directory_.io().pread(fd_, to, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail(got < 0 ? errno : EIO);
    to += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace natjoin
