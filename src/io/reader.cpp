// The input reader: headers open tables, data lines are staged as rows, block
// ends complete tables.
#include "io/reader.h"

#include <cassert>
#include <string>
#include <utility>

#include "engine/trace.h"
#include "io/split.h"

namespace natjoin {

namespace {

bool isblockend(std::string_view line) { return line.empty() || line == "\n"; }

// Makes the staged rows the open table's rows (after any it already has).
void completetable(ReaderState& state, Store& store) {
  Table& table = store.tables.back();
  if (!state.storing) state.rowbuffer.clear(table.attrs.size());
  if (table.rows.count() == 0)
    std::swap(table.rows, state.rowbuffer);
  else
    table.rows.append(state.rowbuffer);
  state.rowbuffer.clear(table.attrs.size());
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
  state.storing = state.stored == nullptr || state.stored->contains(table.name);
  store.tables.push_back(std::move(table));
}

Warning stagerow(std::string_view line, ReaderState& state) {
  state.lastline = true;
  ++state.counter;
  // A row that is not stored is still split, to tell whether values were dropped.
  if (!state.storing) state.rowbuffer.clear(state.rowbuffer.width());
  return appendrow(line, state.rowbuffer) ? Warning::droppedvalues : Warning::none;
}

}  // namespace

bool isheader(std::string_view line) {
  return !line.empty() && line.back() == ')' && line.find('(') != std::string_view::npos;
}

std::vector<std::string_view> declarations(std::string_view header) {
  assert(isheader(header));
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

Warning processline(std::string_view line, ReaderState& state, Store& store) {
  if (debug_mode0) traceline(line);
  if (isheader(line)) {
    openheader(line, state, store);
    return store.tables.back().name.find(',') == std::string::npos ? Warning::none : Warning::commaheader;
  }
  if (isblockend(line)) {
    if (state.lastline) completetable(state, store);
    return Warning::none;
  }
  if (store.tables.empty()) return Warning::orphanrow;
  return stagerow(line, state);
}

void namecommaheaders(const Store& store, std::vector<LineWarning>& warnings) {
  std::size_t t = 0;
  for (LineWarning& w : warnings) {
    if (w.warning != Warning::commaheader) continue;
    while (t < store.tables.size() && store.tables[t].name.find(',') == std::string::npos) ++t;
    if (t == store.tables.size()) return;  // reading stopped before that table was stored
    w.table = store.tables[t].name;
    if (t > 0) w.previous = store.tables[t - 1].name;
    ++t;
  }
}

}  // namespace natjoin
