// Temporary files that hold what a run cannot keep in memory: made in the
// temporary directory without a name, so that none is left behind however
// the run ends, written through a buffer and read back from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace natjoin {

// A temporary file could not be made, written or read: where, and the
// system's error number. Thrown by TempFile; the driver turns it into the
// run's status.
struct TempFailure {
  std::string directory;
  int error;
};

// Where temporary files go: $TMPDIR when it is set and not empty, else /tmp.
std::string tempdirectory();

// A file of the temporary directory that no name reaches: the system removes
// it when it is closed, by the destructor or by the end of the process,
// whatever ends it. It is written at its end through a buffer of its own and
// read at any offset (what is buffered is written first). Every failure
// throws TempFailure. One thread uses a TempFile.
class TempFile {
 public:
  TempFile(std::string directory, std::size_t buffer);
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
  void read(std::uint64_t offset, char* to, std::size_t n);
  // Writes what is buffered and gives the buffer's memory back; a later
  // write takes it again.
  void release();

 private:
  void flush();
  void writethrough(std::string_view bytes);
  [[noreturn]] void fail(int error) const;

  std::string directory_;
  int fd_ = -1;
  std::size_t capacity_;            // of the buffer
  std::unique_ptr<char[]> buffer_;  // bytes not yet written, while it is held
  std::size_t used_ = 0;            // of the buffer
  std::uint64_t written_ = 0;       // bytes in the file
};

}  // namespace natjoin
