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
    const std::string_view value = other.value(0, cell);
    pool.append(value.data(), value.size());
    endvalue();
  }
}

void reset(std::span<std::int64_t> values) { std::ranges::fill(values, -1); }

}  // namespace natjoin
