#include "reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "trace.h"

namespace natjoin {

namespace {

bool isheader(std::string_view line) {
  return !line.empty() && line.back() == ')' && line.find('(') != std::string_view::npos;
}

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
Notice stagerow(std::string_view line, ReaderState& state) {
  Rows& rows = state.rowbuffer;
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
  state.lastline = true;
  ++state.counter;
  return dropped ? Notice::droppedvalues : Notice::none;
}

}  // namespace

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
