#include "store.h"

#include <algorithm>

namespace natjoin {

void Rows::clear(std::size_t newwidth) {
  width = newwidth;
  pool.clear();
  ends.assign(1, 0);
}

void Rows::append(const Rows& other) {
  const std::uint64_t base = pool.size();
  pool += other.pool;
  ends.reserve(ends.size() + other.ends.size() - 1);
  for (std::size_t i = 1; i < other.ends.size(); ++i) ends.push_back(base + other.ends[i]);
}

void reset(std::span<std::int64_t> values) { std::ranges::fill(values, -1); }

}  // namespace natjoin
