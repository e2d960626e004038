// Opening the named files, telling them apart, and appending the input's
// line end.
#include "io/namedfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace natjoin {

// For "-" a pipe or terminal gives false, so samefile() never matches on one.
bool identify(std::string_view name, int standard, const SysIo& io, struct stat& st) {
  if (name == "-") return io.fstat(standard, &st) == 0 && S_ISREG(st.st_mode);
  return io.stat(std::string(name).c_str(), &st) == 0;
}

bool samefile(std::string_view input, std::string_view output, const SysIo& io) {
  struct stat in {};
  struct stat out {};
  // Inode numbers are unique only within one device, so both are compared. An output that does not
  // exist yet cannot be told, which gives false.
  return identify(input, STDIN_FILENO, io, in) && identify(output, STDOUT_FILENO, io, out) && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

bool openinput(LineReader& in, std::string_view name) {
  if (name != "-") return in.open(std::string(name).c_str());
  in.adopt(STDIN_FILENO);
  return true;
}

bool openoutput(OutFile& out, std::string_view name) {
  if (name != "-") return out.open(std::string(name).c_str());
  out.adopt(STDOUT_FILENO);
  return true;
}

Appended appendlineend(const char* path, const SysIo& io) {
  struct stat st {};
  // A failed stat is left to the open below, whose errno decides. A directory goes there too: it
  // cannot be opened for writing, so the result is failed, not notwritten.
  if (io.stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Appended::notwritten;
  // Should it have become a FIFO since, opening does not wait for a reader.
  const int fd = io.open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENXIO) return Appended::notwritten;
    if (errno != EACCES && errno != EPERM && errno != EROFS) return Appended::failed;
    // Opening for reading separates a file that is merely write-protected from one that cannot be
    // read either, which is a failure.
    const int readable = io.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (readable < 0) return Appended::failed;
    io.close(readable);
    return Appended::notwritten;
  }
  // Asked of the descriptor, since the path may have come to name something else after the first
  // check.
  const bool regular = io.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    io.close(fd);
    return Appended::notwritten;
  }
  const bool written = writeall(io, fd, "\n");
  // Closed before the results are combined, so a failed write does not leak the descriptor.
  const bool closed = io.close(fd) == 0;
  return written && closed ? Appended::done : Appended::failed;
}

}  // namespace natjoin
