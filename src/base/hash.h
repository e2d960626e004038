// A fast 64-bit hash of byte strings for the join's hash tables. Not for
// anything that needs resistance to chosen collisions: equal hashes are
// always confirmed by comparing the values themselves.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace natjoin {

__extension__ using uint128 = unsigned __int128;

// The seed of every hash of values.
inline constexpr std::uint64_t hashseed = 0x2d358dccaa6c78a5ULL;

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const uint128 product = static_cast<uint128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t read8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t read4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Folds one value, length included, into the running hash h. Short values,
// the common case, are read in at most four loads without a loop.
inline std::uint64_t hashvalue(std::string_view value, std::uint64_t h) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
  constexpr std::uint64_t k2 = 0x8ebc6af09c88c6e3ULL;
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (n <= 16) {
    if (n >= 4) {
      const std::size_t step = (n >> 3) << 2;
      a = (read4(p) << 32) | read4(p + step);
      b = (read4(p + n - 4) << 32) | read4(p + n - 4 - step);
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
      a = (byte(0) << 16) | (byte(n >> 1) << 8) | byte(n - 1);
    }
  } else {
    std::size_t rest = n;
    while (rest > 16) {
      h = mix(read8(p) ^ k1, read8(p + 8) ^ h);
      p += 16;
      rest -= 16;
    }
    a = read8(p + rest - 16);
    b = read8(p + rest - 8);
  }
  const uint128 product = static_cast<uint128>(a ^ k1) * (b ^ h);
  return mix(static_cast<std::uint64_t>(product) ^ k0 ^ n, static_cast<std::uint64_t>(product >> 64) ^ k2);
}

// Whether two texts are equal: texts of up to sixteen bytes, the common case,
// are compared in at most four loads without a call.
inline bool sametext(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    if (n > 16) return std::memcmp(p, q, n) == 0;
    return ((read8(p) ^ read8(q)) | (read8(p + n - 8) ^ read8(q + n - 8))) == 0;
  }
  if (n >= 4) return ((read4(p) ^ read4(q)) | (read4(p + n - 4) ^ read4(q + n - 4))) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace natjoin
