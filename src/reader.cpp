#include "reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "trace.h"

namespace natjoin {

namespace {

bool isblockend(std::string_view line) { return line.empty() || line == "\n"; }

std::string withoutblanks(std::string_view declaration) {
  std::string text;
  text.reserve(declaration.size());
  for (const char c : declaration)
    if (c != ' ') text += c;
  return text;
}

// Makes the staged rows the open table's rows (after any it already has).
void completetable(ReaderState& state, Store& store) {
  Table& table = store.tables.back();
  if (table.rows.count() == 0)
    std::swap(table.rows, state.rowbuffer);
  else
    table.rows.append(state.rowbuffer);
  state.rowbuffer.clear(table.attrs.size());
  table.lastrows = state.counter - 1;
  state.lastline = false;
}

void openheader(std::string_view line, ReaderState& state, Store& store) {
  if (state.lastline) completetable(state, store);
  Table table;
  table.name = std::string(line.substr(0, line.find('(')));
  for (const std::string_view declaration : declarations(line))
    table.attrs.push_back({withoutblanks(declaration), std::string(declaration)});
  state.counter = 0;
  state.rowbuffer.clear(table.attrs.size());
  store.tables.push_back(std::move(table));
}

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

// Values are separated by runs of blanks and commas before them; a value runs
// to the next "," or the end of the line, its own blanks included. The row
// takes at most the line's bytes plus a comma per value, room made at once.
Notice splitbytewise(std::string_view line, Rows& rows) {
  const std::size_t width = rows.width;
  const std::uint64_t start = rows.pool.size();
  char* const first = rows.pool.extend(line.size() + 1 + width);
  const std::size_t firstcell = rows.ends.size();
  std::uint32_t* const offsets = rows.ends.extend(width);
  char* to = first;
  std::size_t j = 0;
  const auto endvalue = [&] {
    *to++ = ',';
    const std::uint64_t end = start + static_cast<std::uint64_t>(to - first);
    offsets[j] = static_cast<std::uint32_t>(end);
    while (rows.wraps.size() < (end >> 32)) rows.wraps.push_back(firstcell + j);
    ++j;
  };
  const char* from = line.data();
  const char* const last = from + line.size();
  bool dropped = false;
  while (from < last) {
    while (from < last && (*from == ' ' || *from == ',')) ++from;
    if (j < width) {
      copyvalue(from, last, to);
      endvalue();
    } else {
      const char* const value = from;
      while (from < last && *from != ',') ++from;
      dropped = dropped || from > value;
    }
    ++from;
  }
  while (j < width) endvalue();
  rows.pool.truncate(start + static_cast<std::uint64_t>(to - first));
  return dropped ? Notice::droppedvalues : Notice::none;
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
// A Packing holds a line's split while its blocks go by; each vector
// splitter finds a block's commas and blanks and packs its kept bytes (the
// values and their commas) its own way. A line with more values than the
// row's width, or whose value offsets would pass a multiple of 2^32, is
// given up, having added nothing: splitbytewise() takes those.
struct Packing {
  // Makes room for a line of n bytes, and `slack` more bytes that packing
  // may write past the kept ones; false where offsets would pass 2^32.
  [[gnu::always_inline]] bool begin(std::size_t n, std::size_t slack) {
    start = rows.pool.size();
    const std::size_t room = n + rows.width + 1 + slack;
    if ((start >> 32) != ((start + room) >> 32)) return false;
    first = rows.pool.extend(room);
    to = first;
    firstcell = rows.ends.size();
    offsets = rows.ends.extend(rows.width);
    return true;
  }
  // Takes the block of `size` bytes with these commas and blanks; returns
  // the bytes to keep, or sets `over` for a value beyond the row's width.
  [[gnu::always_inline]] std::uint64_t mark(std::uint64_t commas, std::uint64_t blanks, std::size_t size) {
    const std::uint64_t inside = size == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << size) - 1;
    commas &= inside;
    const std::uint64_t others = inside & ~(commas | blanks);
    unsigned long long sum = 0;
    const bool carried = __builtin_uaddll_overflow(others, ~commas, &sum);
    const bool carriedagain = __builtin_uaddll_overflow(sum, carry, &sum);
    const std::uint64_t carries = sum ^ others ^ ~commas;
    carry = size < 64 ? carries >> size & 1 : carried || carriedagain ? 1 : 0;
    std::uint64_t ending = commas & carries;
    const std::uint64_t kept = ((others | (carries & ~commas)) & inside) | ending;
    const auto packed = static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(to - first));
    for (; ending != 0; ending &= ending - 1) {
      if (j == rows.width) {
        over = true;
        break;
      }
      const std::uint64_t upto = kept & (~std::uint64_t{0} >> (63 - __builtin_ctzll(ending)));
      offsets[j++] = packed + static_cast<std::uint32_t>(__builtin_popcountll(upto));
    }
    return kept;
  }
  // Ends the row: the value the line ends in, then empty ones up to the
  // width. Returns false, having added nothing, when the line was given up.
  [[gnu::always_inline]] bool finish() {
    const auto base = static_cast<std::uint32_t>(start);
    const auto endvalue = [&] {
      *to++ = ',';
      offsets[j++] = base + static_cast<std::uint32_t>(to - first);
    };
    if (carry != 0 && j == rows.width) over = true;
    if (over) {
      rows.pool.truncate(start);
      rows.ends.truncate(firstcell);
      return false;
    }
    if (carry != 0) endvalue();
    while (j < rows.width) endvalue();
    rows.pool.truncate(start + static_cast<std::uint64_t>(to - first));
    return true;
  }

  Rows& rows;
  std::uint64_t start = 0;       // the pool's size before the line
  char* first = nullptr;         // where the line's values go
  char* to = nullptr;            // where the next kept byte goes
  std::size_t firstcell = 0;     // the row's first offset
  std::uint32_t* offsets = nullptr;
  std::size_t j = 0;             // values ended so far
  std::uint64_t carry = 0;       // into the next block
  bool over = false;             // the line has more values than the row's width
};

// With AVX-512: each block read by one masked load that touches no byte past
// the line, and packed by one compress.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) bool splitmasked(std::string_view line,
                                                                                          Rows& rows) {
  Packing packing{rows};
  if (!packing.begin(line.size(), 0)) return false;
  const __m512i comma = _mm512_set1_epi8(',');
  const __m512i blank = _mm512_set1_epi8(' ');
  for (std::size_t at = 0; at < line.size() && !packing.over; at += 64) {
    const std::size_t size = std::min<std::size_t>(64, line.size() - at);
    const std::uint64_t inside = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(size));
    const __m512i block = _mm512_maskz_loadu_epi8(inside, line.data() + at);
    const std::uint64_t kept = packing.mark(_mm512_mask_cmpeq_epi8_mask(inside, block, comma),
                                            _mm512_mask_cmpeq_epi8_mask(inside, block, blank), size);
    const auto count = static_cast<unsigned>(_mm_popcnt_u64(kept));
    _mm512_mask_storeu_epi8(packing.to, _bzhi_u64(~std::uint64_t{0}, count), _mm512_maskz_compress_epi8(kept, block));
    packing.to += count;
  }
  return packing.finish();
}

// One bit per byte of the 64 in low and high: whether it equals `byte`'s.
__attribute__((target("avx2"))) std::uint64_t bytesequal(__m256i low, __m256i high, __m256i byte) {
  const auto lo = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, byte)));
  const auto hi = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, byte)));
  return std::uint64_t{hi} << 32 | lo;
}

// With AVX2: a last block shorter than 64 bytes is copied out first, and
// kept bytes are packed eight at a time by pext, which may write eight bytes
// past them.
__attribute__((target("avx2,bmi,bmi2,popcnt"))) bool splitavx2(std::string_view line, Rows& rows) {
  Packing packing{rows};
  if (!packing.begin(line.size(), 8)) return false;
  constexpr std::uint64_t lowbytes = 0x0101010101010101ULL;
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
    for (std::size_t k = 0; k < size; k += 8) {
      const std::uint64_t mask = kept >> k & 0xff;
      std::uint64_t word;
      std::memcpy(&word, block + k, 8);
      word = _pext_u64(word, _pdep_u64(mask, lowbytes) * 0xff);
      std::memcpy(packing.to, &word, 8);
      packing.to += _mm_popcnt_u64(mask);
    }
  }
  return packing.finish();
}

bool runsavx512() {
  static const bool supported = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
                                __builtin_cpu_supports("bmi2");
  return supported;
}

bool runsavx2() {
  static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
  return supported;
}
#endif

Notice stagerow(std::string_view line, ReaderState& state) {
  state.lastline = true;
  ++state.counter;
  return appendrow(line, state.rowbuffer, Splitter::best);
}

}  // namespace

bool isheader(std::string_view line) {
  return !line.empty() && line.back() == ')' && line.find('(') != std::string_view::npos;
}

bool runs(Splitter splitter) {
#ifdef NATJOIN_VECTOR_SPLIT
  if (splitter == Splitter::avx512) return runsavx512();
  if (splitter == Splitter::avx2) return runsavx2();
#endif
  return splitter == Splitter::best || splitter == Splitter::bytewise;
}

Notice appendrow(std::string_view line, Rows& rows, Splitter splitter) {
#ifdef NATJOIN_VECTOR_SPLIT
  if (splitter == Splitter::best) splitter = runsavx512() ? Splitter::avx512 : runsavx2() ? Splitter::avx2 : Splitter::bytewise;
  if (splitter == Splitter::avx512 && splitmasked(line, rows)) return Notice::none;
  // Below a block's length, copying the line out costs more than the vector
  // instructions save.
  if (splitter == Splitter::avx2 && line.size() >= 64 && splitavx2(line, rows)) return Notice::none;
#else
  (void)splitter;
#endif
  return splitbytewise(line, rows);
}

std::vector<std::string_view> declarations(std::string_view header) {
  const std::size_t open = header.find('(');
  const std::string_view inner = header.substr(open + 1, header.size() - open - 2);
  std::vector<std::string_view> parts;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(inner.substr(start));
  return parts;
}

Notice processline(std::string_view line, ReaderState& state, Store& store) {
  if (debug_mode0) traceline(line);
  if (isheader(line)) {
    openheader(line, state, store);
    return Notice::none;
  }
  if (isblockend(line)) {
    if (state.lastline) completetable(state, store);
    return Notice::none;
  }
  if (store.tables.empty()) return Notice::orphanrow;
  return stagerow(line, state);
}

}  // namespace natjoin
