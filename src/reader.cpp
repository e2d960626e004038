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

// The same split, 64 bytes at a time, each block read by one masked load
// that touches no byte past the line. In a block, with C the commas, B the
// blanks and O the other bytes (one bit per byte), a byte belongs to a value
// when the last comma or other byte up to it is an other byte. That is the
// carry into each position of O + ~C: an other byte starts a carry, a blank
// passes it on and a comma absorbs it; so the carries (sum ^ O ^ ~C) mark the
// blanks inside values and the commas that end one, and the carry out of a
// block goes into the next. The kept bytes (values and their commas) are
// packed by one compress. Returns false, having added nothing, for a line
// with more values than the row's width, or where value offsets would pass a
// multiple of 2^32: splitbytewise() takes those.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) bool splitvector(std::string_view line,
                                                                                          Rows& rows) {
  const std::size_t width = rows.width;
  const std::size_t n = line.size();
  const std::uint64_t start = rows.pool.size();
  const std::size_t room = n + width + 1;
  if ((start >> 32) != ((start + room) >> 32)) return false;
  char* const first = rows.pool.extend(room);
  const std::size_t firstcell = rows.ends.size();
  std::uint32_t* const offsets = rows.ends.extend(width);
  const auto base = static_cast<std::uint32_t>(start);
  const auto giveup = [&] {
    rows.pool.truncate(start);
    rows.ends.truncate(firstcell);
    return false;
  };
  const __m512i comma = _mm512_set1_epi8(',');
  const __m512i blank = _mm512_set1_epi8(' ');
  char* to = first;
  std::size_t j = 0;
  std::uint64_t carry = 0;
  for (std::size_t at = 0; at < n; at += 64) {
    const std::size_t size = std::min<std::size_t>(64, n - at);
    const std::uint64_t inside = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(size));
    const __m512i block = _mm512_maskz_loadu_epi8(inside, line.data() + at);
    const std::uint64_t commas = _mm512_mask_cmpeq_epi8_mask(inside, block, comma);
    const std::uint64_t others = inside & ~(commas | _mm512_mask_cmpeq_epi8_mask(inside, block, blank));
    unsigned long long sum = 0;
    const bool over = __builtin_uaddll_overflow(others, ~commas, &sum);
    const bool overagain = __builtin_uaddll_overflow(sum, carry, &sum);
    const std::uint64_t carries = sum ^ others ^ ~commas;
    carry = over || overagain ? 1 : 0;
    std::uint64_t ending = commas & carries;
    const std::uint64_t kept = ((others | (carries & ~commas)) & inside) | ending;
    const std::uint64_t packed = static_cast<std::uint64_t>(to - first);
    while (ending != 0) {
      if (j == width) return giveup();
      const auto bit = static_cast<unsigned>(_tzcnt_u64(ending));
      offsets[j++] = base + static_cast<std::uint32_t>(packed + _mm_popcnt_u64(_bzhi_u64(kept, bit + 1)));
      ending = _blsr_u64(ending);
    }
    const auto count = static_cast<unsigned>(_mm_popcnt_u64(kept));
    _mm512_mask_storeu_epi8(to, _bzhi_u64(~std::uint64_t{0}, count), _mm512_maskz_compress_epi8(kept, block));
    to += count;
    // Past the line's end, bytes count as blanks: the carry into the first
    // of them tells whether the line ends inside a value.
    if (size < 64) carry = carries >> size & 1;
  }
  const auto endvalue = [&] {
    *to++ = ',';
    offsets[j++] = base + static_cast<std::uint32_t>(to - first);
  };
  if (carry != 0) {
    if (j == width) return giveup();
    endvalue();
  }
  while (j < width) endvalue();
  rows.pool.truncate(start + static_cast<std::uint64_t>(to - first));
  return true;
}

// Whether this processor runs splitvector(); a fact of the machine.
bool vectorsplit() {
  static const bool supported = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
                                __builtin_cpu_supports("bmi2");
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

Notice appendrow(std::string_view line, Rows& rows, Splitter splitter) {
#ifdef NATJOIN_VECTOR_SPLIT
  if (splitter == Splitter::best && vectorsplit() && splitvector(line, rows)) return Notice::none;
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
