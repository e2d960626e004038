#include "reader.h"

#include <algorithm>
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

// stagerow for a row whose offsets may pass a multiple of 2^32.
Notice stagerowslowly(std::string_view line, ReaderState& state) {
  Rows& rows = state.rowbuffer;
  const std::size_t width = rows.width;
  const char* const text = line.data();
  const std::size_t n = line.size();
  std::size_t k = 0;
  std::size_t j = 0;
  bool dropped = false;
  while (k < n) {
    while (k < n && (text[k] == ' ' || text[k] == ',')) ++k;
    const void* comma = std::memchr(text + k, ',', n - k);
    const std::size_t end = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - text) : n;
    if (j < width) {
      rows.pool.append(text + k, end - k);
      rows.endvalue();
    } else if (end > k) {
      dropped = true;
    }
    ++j;
    k = end + 1;
  }
  for (; j < width; ++j) rows.endvalue();
  state.lastline = true;
  ++state.counter;
  return dropped ? Notice::droppedvalues : Notice::none;
}

// Values are separated by runs of blanks and commas before them; a value runs
// to the next "," or the end of the line, its own blanks included.
Notice stagerow(std::string_view line, ReaderState& state) {
  Rows& rows = state.rowbuffer;
  const std::size_t width = rows.width;
  // The row takes at most the line's bytes plus a comma per value; while its
  // offsets stay below the next multiple of 2^32 they are written directly.
  const std::uint64_t start = rows.pool.size();
  const std::size_t room = line.size() + 1 + width;
  if ((start >> 32) != ((start + room) >> 32)) return stagerowslowly(line, state);
  char* const first = rows.pool.extend(room);
  std::uint32_t* offset = rows.ends.extend(width);
  std::uint32_t* const offsets = offset + width;
  char* to = first;
  const char* from = line.data();
  const char* const last = from + line.size();
  bool dropped = false;
  while (from < last) {
    while (from < last && (*from == ' ' || *from == ',')) ++from;
    if (offset < offsets) {
      while (from < last && *from != ',') *to++ = *from++;
      *to++ = ',';
      *offset++ = static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(to - first));
    } else {
      const char* const value = from;
      while (from < last && *from != ',') ++from;
      dropped = dropped || from > value;
    }
    ++from;
  }
  while (offset < offsets) {
    *to++ = ',';
    *offset++ = static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(to - first));
  }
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
