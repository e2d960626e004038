// Temporary files: made unnamed (O_TMPFILE, or a name removed at once where
// the file system has no such files), written and read with the system calls
// retried as they require.
#include "spill/tempfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace natjoin {

std::string tempdirectory() {
  const char* const dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TempFile::TempFile(std::string directory, std::size_t buffer)
    : directory_(std::move(directory)), capacity_(std::max<std::size_t>(buffer, 4096)) {
  fd_ = ::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files here: a name that lives only until it is removed.
    std::string path = directory_ + "/natjoin.XXXXXX";
    fd_ = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd_ >= 0) ::unlink(path.c_str());
  }
  if (fd_ < 0) fail(errno);
  buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TempFile::fail(int error) const { throw TempFailure{directory_, error}; }

void TempFile::writethrough(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(written_));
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
    const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail(got < 0 ? errno : EIO);
    to += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace natjoin
