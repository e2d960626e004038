// A fast 64-bit hash of byte strings for the join's hash tables. Not for
// anything that needs resistance to chosen collisions: equal hashes are
// always confirmed by comparing the values themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace natjoin {

__extension__ using uint128 = unsigned __int128;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Folds one value, length included, into the running hash h.
inline std::uint64_t hashvalue(std::string_view value, std::uint64_t h) {
  const char* p = value.data();
  std::size_t n = value.size();
  h = mix(h ^ 0xa0761d6478bd642fULL, n ^ 0xe7037ed1a0b428dbULL);
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h ^ word, 0x8ebc6af09c88c6e3ULL);
    p += 8;
    n -= 8;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = mix(h ^ word, 0x589965cc75374cc3ULL);
  }
  return h;
}

}  // namespace natjoin
