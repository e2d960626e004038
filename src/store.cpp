#include "store.h"

#include <algorithm>

namespace natjoin {

void Rows::clear(std::size_t newwidth) {
  width = newwidth;
  pool.clear();
  ends.clear();
  ends.push_back(0);
  wraps.clear();
}

void Rows::append(const Rows& other) {
  const std::size_t cells = other.ends.size() - 1;
  for (std::size_t cell = 0; cell < cells; ++cell) {
    const std::string_view text = other.cells(0, cell, 1);
    pool.append(text.data(), text.size());
    endat(pool.size());
  }
}

void reset(std::span<std::int64_t> values) { std::ranges::fill(values, -1); }

}  // namespace natjoin
