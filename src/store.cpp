// Flat row storage: appending values and rows while keeping the offsets' layout.
#include "store.h"

#include <algorithm>
#include <new>

namespace natjoin {

void Rows::clear(std::size_t width) {
  assert(width >= 1);
  width_ = width;
  pool_.clear();
  starts_.clear();
  // This lone 0 keeps starts_ one entry longer than the rows held, so count() gives 0 here.
  starts_.push_back(0);
  wraps_.clear();
  wide_ = false;
  narrowends_.clear();
  wideends_.clear();
}

// RowAppender passes the longest its row may get, so ends can widen for a row that turns out
// short.
void Rows::extendends(std::uint64_t bytes) {
  if (bytes > UINT32_MAX) throw std::bad_alloc();  // offsets within a row take 32 bits
  if (bytes > UINT8_MAX && !wide_) widen();
  if (wide_)
    wideends_.extend(width_);
  else
    narrowends_.extend(width_);
}

void Rows::widen() {
  wideends_.reserve(narrowends_.size() + width_);
  for (const std::uint8_t end : narrowends_) wideends_.push_back(end);
  // Must end up empty: addvalue adds both arrays' sizes to count cells.
  narrowends_ = Flat<std::uint8_t>();
  wide_ = true;
}

void Rows::addvalue(std::string_view value) {
  // count() leaves out the unfinished row, so this is where that row starts.
  const std::uint64_t rowstart = this->rowstart(count());  // of the row the value is in
  pool_.append(value.data(), value.size());
  pool_.push_back(',');
  const std::uint64_t end = pool_.size() - rowstart;
  if (end > UINT32_MAX) throw std::bad_alloc();  // offsets within a row take 32 bits
  if (end > UINT8_MAX && !wide_) widen();
  if (wide_)
    wideends_.push_back(static_cast<std::uint32_t>(end));
  else
    narrowends_.push_back(static_cast<std::uint8_t>(end));
  // With width 2, the fourth cell makes 4 % 2 == 0 and closes the second row.
  if ((narrowends_.size() + wideends_.size()) % width_ == 0) startrowat(pool_.size());
}

void Rows::append(const Rows& other) {
  assert(other.width_ == width_);
  const std::uint64_t shift = pool_.size();
  pool_.append(other.pool_.data(), other.pool_.size());
  // Begins at 1 because the last start here already marks other's first row; with 9 bytes held,
  // other's start 4 becomes 13.
  for (std::size_t r = 1; r <= other.count(); ++r) startrowat(shift + other.rowstart(r));
  if (other.wide_ && !wide_) widen();
  // Ends count from their own row's start, so they are copied unshifted.
  if (!wide_)
    narrowends_.append(other.narrowends_.data(), other.narrowends_.size());
  else if (other.wide_)
    wideends_.append(other.wideends_.data(), other.wideends_.size());
  else
    for (const std::uint8_t end : other.narrowends_) wideends_.push_back(end);
}

// starts_ needs no undoing, as only finish() adds to it; a widening stays.
void RowAppender::abandon() {
  rows_.pool_.truncate(start_);
  if (rows_.wide_)
    rows_.wideends_.truncate(firstcell_);
  else
    rows_.narrowends_.truncate(firstcell_);
}

void reset(std::span<std::int64_t> values) { std::ranges::fill(values, -1); }

}  // namespace natjoin
