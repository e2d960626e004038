// The splitters of data lines: byte by byte, and with AVX2 64 bytes at a time.
#include "io/split.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace natjoin {

namespace {

// Copies bytes from `from` up to the next "," or `last`, advancing both
// pointers. Eight bytes at a time while eight remain: `to` may be written up
// to eight bytes ahead, which the caller's room allows, since a value is never
// longer than what is left of its line.
void copyvalue(const char*& from, const char* last, char*& to) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t commas = ones * ',';
  while (last - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, from, 8);
    std::memcpy(to, &word, 8);
    const std::uint64_t x = word ^ commas;  // zero bytes where the commas are
    const std::uint64_t found = (x - ones) & ~x & (ones << 7);
    if (found != 0) {
      const auto n = static_cast<std::size_t>(__builtin_ctzll(found) / 8);
      from += n;
      to += n;
      return;
    }
    from += 8;
    to += 8;
  }
  while (from < last && *from != ',') *to++ = *from++;
}

// The row takes at most the line's bytes plus a comma per value.
bool splitbytewise(std::string_view line, Rows& rows) {
  const std::size_t width = rows.width();
  RowAppender row(rows, line.size() + 1 + width);
  char* to = row.first();
  std::size_t j = 0;  // values ended
  const char* from = line.data();
  const char* const last = from + line.size();
  bool dropped = false;
  while (from < last) {
    while (from < last && (*from == ' ' || *from == ',')) ++from;
    if (j < width) {
      copyvalue(from, last, to);
      *to++ = ',';
      row.endvalue(j++, to);
    } else {
      const char* const value = from;
      while (from < last && *from != ',') ++from;
      dropped = dropped || from > value;
    }
    ++from;
  }
  row.finish(j, to);
  return dropped;
}

#if defined(__x86_64__)
#define NATJOIN_VECTOR_SPLIT 1

// The same split, 64 bytes at a time. In a block, with C the commas, B the
// blanks and O the other bytes (one bit per byte), a byte belongs to a value
// when the last comma or other byte up to it is an other byte. That is the
// carry into each position of O + ~C: an other byte starts a carry, a blank
// passes it on and a comma absorbs it; so the carries (sum ^ O ^ ~C) mark the
// blanks inside values and the commas that end one, and the carry out of a
// block goes into the next. Past the line's end, bytes count as blanks: the
// carry into the first of them tells whether the line ends inside a value.
//
// A line with more values than the row's width is given up, having added
// nothing: splitbytewise() takes those.
class Packing {
 public:
  // Room for a line of n bytes, and for the eight bytes that packing may
  // write past the kept ones.
  Packing(Rows& rows, std::size_t n) : row(rows, n + rows.width() + 1, 8), to(row.first()), width_(rows.width()) {}

  // Takes the block of `size` bytes with these commas and blanks; returns
  // the bytes to keep, or sets `over` for a value beyond the row's width.
  [[gnu::always_inline]] std::uint64_t mark(std::uint64_t commas, std::uint64_t blanks, std::size_t size) {
    const std::uint64_t inside = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    commas &= inside;
    const std::uint64_t others = inside & ~(commas | blanks);
    unsigned long long sum = 0;
    const bool carried = __builtin_uaddll_overflow(others, ~commas, &sum);
    const bool carriedagain = __builtin_uaddll_overflow(sum, carry_, &sum);
    const std::uint64_t carries = sum ^ others ^ ~commas;
    carry_ = size < 64 ? carries >> size & 1 : carried || carriedagain ? 1 : 0;
    std::uint64_t ending = commas & carries;
    const std::uint64_t kept = ((others | (carries & ~commas)) & inside) | ending;
    const std::uint32_t packed = row.offset(to);
    for (; ending != 0; ending &= ending - 1) {
      if (j_ == width_) {
        over = true;
        break;
      }
      const std::uint64_t upto = kept & (~std::uint64_t{0} >> (63 - __builtin_ctzll(ending)));
      row.endat(j_++, packed + static_cast<std::uint32_t>(__builtin_popcountll(upto)));
    }
    return kept;
  }
  // Ends the row: the value the line ends in, then empty ones up to the
  // width. Returns false, having added nothing, when the line was given up.
  [[gnu::always_inline]] bool finish() {
    if (carry_ != 0 && j_ == width_) over = true;
    if (over) return false;
    if (carry_ != 0) {
      *to++ = ',';
      row.endvalue(j_++, to);
    }
    row.finish(j_, to);
    return true;
  }

  RowAppender row;
  char* to;           // where the next kept byte goes
  bool over = false;  // the line has more values than the row's width

 private:
  std::size_t width_;
  std::size_t j_ = 0;        // values ended
  std::uint64_t carry_ = 0;  // into the next block
};

// One bit per byte of the 64 in low and high: whether it equals `byte`'s.
__attribute__((target("avx2"))) std::uint64_t bytesequal(__m256i low, __m256i high, __m256i byte) {
  const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
  const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
  return std::uint64_t{hi} << 32 | lo;
}

// For each mask of eight bytes, the byte shuffle that moves the bytes it
// keeps to the front, in order (the bytes after them are of no account).
struct Compaction {
  std::uint64_t order[256];
  constexpr Compaction() : order{} {
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned kept = 0;
      for (unsigned byte = 0; byte < 8; ++byte)
        if (mask >> byte & 1) order[mask] |= std::uint64_t{byte} << (8 * kept++);
    }
  }
};
constexpr Compaction compaction;

// A last block shorter than 64 bytes is copied out first, and kept bytes are
// packed eight at a time by a byte shuffle from the table above, which may
// write eight bytes past them. (Not by pext: on AMD processors before Zen 3
// it takes a microcoded loop per bit of its mask, and made this splitter four
// times slower than the bytewise one.)
__attribute__((target("avx2,popcnt"))) bool splitavx2(std::string_view line, Rows& rows) {
  Packing packing(rows, line.size());
  const __m256i comma = _mm256_set1_epi8(',');
  const __m256i blank = _mm256_set1_epi8(' ');
  for (std::size_t at = 0; at < line.size() && !packing.over; at += 64) {
    const std::size_t size = std::min<std::size_t>(64, line.size() - at);
    alignas(32) char tail[64];
    const char* block = line.data() + at;
    if (size < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, size);
      block = tail;
    }
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
    const std::uint64_t kept = packing.mark(bytesequal(low, high, comma), bytesequal(low, high, blank), size);
    constexpr std::uint64_t eights = 0x0808080808080808ULL;  // the second eight bytes' order
    for (std::size_t k = 0; k < size; k += 16) {
      const std::uint64_t low = kept >> k & 0xff;
      const std::uint64_t high = kept >> (k + 8) & 0xff;
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + k));
      const __m128i order = _mm_set_epi64x(static_cast<long long>(compaction.order[high] + eights),
                                           static_cast<long long>(compaction.order[low]));
      const __m128i packed = _mm_shuffle_epi8(bytes, order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(packing.to), packed);
      packing.to += _mm_popcnt_u64(low);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(packing.to), _mm_unpackhi_epi64(packed, packed));
      packing.to += _mm_popcnt_u64(high);
    }
  }
  return packing.finish();
}

bool runsavx2() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  return supported;
}
#endif

}  // namespace

bool runs(Splitter splitter) {
#ifdef NATJOIN_VECTOR_SPLIT
  if (splitter == Splitter::avx2) return runsavx2();
#endif
  return splitter == Splitter::best || splitter == Splitter::bytewise;
}

bool appendrow(std::string_view line, Rows& rows, Splitter splitter) {
#ifdef NATJOIN_VECTOR_SPLIT
  if (splitter == Splitter::best) splitter = runsavx2() ? Splitter::avx2 : Splitter::bytewise;
  // Below a block's length, copying the line out costs more than the vector
  // instructions save.
  if (splitter == Splitter::avx2 && line.size() >= 64 && splitavx2(line, rows)) return false;
#else
  (void)splitter;
#endif
  return splitbytewise(line, rows);
}

}  // namespace natjoin
