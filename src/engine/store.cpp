// Flat row storage: appending values and rows while keeping the offsets' layout.
#include "engine/store.h"

#include <cstring>
#include <new>

namespace natjoin {

// Appends rows to the flat pool-and-heads layout, by value, by whole block or from text already in
// the pool. addvalue() stages a row's ends until the width is reached and then calls addrow(),
// which writes the head. Heads start with one-byte ends, and widen() rewrites them all before the
// first row that needs more. clear() comes before rows of a new width, since the stride follows
// from it.
void Rows::clear(std::size_t width) {
  assert(width >= 1);
  width_ = width;
  count_ = 0;
  wide_ = false;
  stride_ = 4 + width;
  pool_.clear();
  heads_.clear();
  wraps_.clear();
  staged_.clear();
}

void Rows::addrow(std::uint64_t start, const std::uint32_t* ends) {
  // Ends grow along a row, so the last one decides: 300 forces four bytes. Widening comes before
  // the head is extended, as it changes stride_ and replaces heads_.
  if (ends[width_ - 1] > UINT8_MAX && !wide_) widen();
  unsigned char* const head = heads_.extend(stride_);
  if (wide_)
    std::memcpy(head + 4, ends, 4 * width_);
  else
    for (std::size_t j = 0; j < width_; ++j) head[4 + j] = static_cast<unsigned char>(ends[j]);
  setstart(count_++, head, start);
}

void Rows::widen() {
  Flat<unsigned char> heads;
  const std::size_t stride = 4 + 4 * width_;
  // The extra stride is room for the row that addrow() is about to add.
  heads.reserve(count_ * stride + stride);
  for (std::size_t r = 0; r < count_; ++r) {
    const unsigned char* const from = head(r);
    unsigned char* const to = heads.extend(stride);
    std::memcpy(to, from, 4);
    for (std::size_t j = 0; j < width_; ++j) {
      const std::uint32_t end = from[4 + j];
      std::memcpy(to + 4 + 4 * j, &end, 4);
    }
  }
  heads_.swap(heads);
  stride_ = stride;
  wide_ = true;
}

void Rows::addvalue(std::string_view value) {
  // The row being added starts where the last one ends (or the pool does).
  const std::uint64_t start = count_ == 0 ? 0 : rowstart(count_ - 1) + end(head(count_ - 1), width_ - 1);
  pool_.append(value.data(), value.size());
  pool_.push_back(',');
  // Counted from the row's start, comma included: "ab" then "c" give ends 3 and 5.
  const std::uint64_t end = pool_.size() - start;
  if (end > UINT32_MAX) throw std::bad_alloc();  // offsets within a row take 32 bits
  staged_.push_back(static_cast<std::uint32_t>(end));
  if (staged_.size() < width_) return;
  addrow(start, staged_.data());
  staged_.clear();
}

void Rows::append(const Rows& other) {
  assert(other.width_ == width_ && staged_.empty());
  if (other.wide_ && !wide_) widen();
  const std::uint64_t shift = pool_.size();
  pool_.append(other.pool_.data(), other.pool_.size());
  if (wide_ == other.wide_) {  // the heads as they are, then their starts moved
    const std::size_t first = count_;
    heads_.append(other.heads_.data(), other.heads_.size());
    // Starts go through setstart() again so that wraps_ gains entries under the new row numbers.
    for (std::size_t r = 0; r < other.count_; ++r)
      setstart(first + r, heads_.data() + (first + r) * stride_, shift + other.rowstart(r));
    count_ += other.count_;
    return;
  }
  // Only a wide block taking narrow rows gets here, so each end is spread to four bytes.
  staged_.resize(width_);
  for (std::size_t r = 0; r < other.count_; ++r) {
    for (std::size_t j = 0; j < width_; ++j) staged_[j] = other.end(other.head(r), j);
    addrow(shift + other.rowstart(r), staged_.data());
  }
  staged_.clear();
}

void RowAppender::abandon() {
  // count_ has not risen for an unfinished row, so it still gives the old size of heads_.
  rows_.pool_.truncate(start_);
  if (head_ != nullptr)
    rows_.heads_.truncate(rows_.count_ * rows_.stride_);
  else
    rows_.staged_.clear();
}

}  // namespace natjoin
