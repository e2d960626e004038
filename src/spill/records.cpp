// Reading records back: the buffer is refilled from the file whenever a
// record's bytes go past it, growing for a record longer than it.
#include "spill/records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace natjoin {

RecordReader::RecordReader(const Segment& segment, std::size_t buffer)
    : segment_(segment),
      size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(segment.bytes, 64, std::max<std::size_t>(buffer, 64)))),
      left_(segment.rows) {}

void RecordReader::need(std::size_t n) {
  if (end_ - at_ >= n) return;
  const std::size_t kept = end_ - at_;
  if (buffer_.size() < std::max(size_, n)) {
    std::string bigger(std::max(size_, n), '\0');
    std::memcpy(bigger.data(), buffer_.data() + at_, kept);
    buffer_.swap(bigger);
  } else {
    std::memmove(buffer_.data(), buffer_.data() + at_, kept);
  }
  consumed_ += at_;
  at_ = 0;
  end_ = kept;
  const std::uint64_t rest = segment_.bytes - consumed_ - end_;
  const std::size_t fill = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, rest));
  segment_.file->read(segment_.offset + consumed_ + end_, buffer_.data() + end_, fill);
  end_ += fill;
}

std::uint64_t RecordReader::decode() {
  std::uint64_t n = 0;
  for (int shift = 0;; shift += 7) {
    if (at_ >= end_ || shift > 63) segment_.file->fail(EIO);
    const auto byte = static_cast<unsigned char>(buffer_[at_++]);
    n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

bool RecordReader::next(Record& record) {
  if (left_ == 0) return false;
  --left_;
  // A head takes at most 30 bytes; fewer remain only at the segment's end.
  need(static_cast<std::size_t>(std::min<std::uint64_t>(30, segment_.bytes - consumed_ - at_)));
  rank_ += decode();
  record.rank = rank_;
  record.pos = decode();
  const std::uint64_t length = decode();
  if (length > segment_.bytes - consumed_ - at_) segment_.file->fail(EIO);
  need(static_cast<std::size_t>(length));
  record.cells = {buffer_.data() + at_, static_cast<std::size_t>(length)};
  at_ += static_cast<std::size_t>(length);
  return true;
}

}  // namespace natjoin
