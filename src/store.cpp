// Flat row storage: appending values and rows while keeping the offsets' layout.
#include "store.h"

#include <algorithm>

namespace natjoin {

void Rows::clear(std::size_t width) {
  assert(width >= 1);
  width_ = width;
  pool_.clear();
  starts_.clear();
  starts_.push_back(0);
  wraps_.clear();
}

void Rows::addvalue(std::string_view value) {
  pool_.append(value.data(), value.size());
  pool_.push_back(',');
  startat(pool_.size());
}

void Rows::append(const Rows& other) {
  assert(other.width_ == width_);
  const std::size_t cells = other.starts_.size() - 1;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    const std::uint64_t begin = other.start(cell);
    pool_.append(other.pool_.data() + begin, other.start(cell + 1) - begin);
    startat(pool_.size());
  }
}

void RowAppender::abandon() {
  rows_.pool_.truncate(start_);
  rows_.starts_.truncate(firstcell_);
  while (!rows_.wraps_.empty() && rows_.wraps_.back() >= firstcell_) rows_.wraps_.pop_back();
}

void reset(std::span<std::int64_t> values) { std::ranges::fill(values, -1); }

}  // namespace natjoin
