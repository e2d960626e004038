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

// Hands the staged rows to the sink: the block ended, or another header came.
void completetable(ReaderState& state, TableSink& sink) {
  // stagerow() clears only before each row, so the last row of a table not stored is still staged
  // here.
  if (!state.storing) state.rowbuffer.clear(state.rowbuffer.width());
  sink.take(state.rowbuffer);
  state.lastline = false;
}

// Opens the table `line` declares; returns its name's warning, if any.
Warning openheader(std::string_view line, ReaderState& state, TableSink& sink) {
  // Kept now because completetable() resets lastline, and the choice of warning below needs it.
  const bool afterrow = state.lastline;
  if (state.lastline) completetable(state, sink);
  Table table;
  table.name = std::string(line.substr(0, line.find('(')));
  for (const std::string_view declaration : declarations(line))
    table.attrs.push_back({withoutblanks(declaration), std::string(declaration)});
  state.declared = true;
  state.rowbuffer.clear(table.attrs.size());
  state.storing = state.stored == nullptr || state.stored->contains(table.name);
  // A comma in the name takes precedence: the data line "5,f(x)" passes for a header, its table is
  // named "5,f", and it gives commaheader even right after a row.
  Warning warning = Warning::none;
  if (table.name.find(',') != std::string::npos)
    warning = Warning::commaheader;
  else if (afterrow)
    warning = Warning::rowheader;
  // The old name moves to `before` ahead of being overwritten, and the new one is copied before
  // the table is moved into the sink.
  state.before = std::move(state.opened);
  state.opened = table.name;
  sink.open(std::move(table));
  return warning;
}

// Stages one data line in the open table. Handing over a full batch leaves lastline set, so the
// block end still calls completetable(), possibly with no rows left.
Warning stagerow(std::string_view line, ReaderState& state, TableSink& sink) {
  state.lastline = true;
  // A row that is not stored is still split, to tell whether values were dropped.
  if (!state.storing) state.rowbuffer.clear(state.rowbuffer.width());
  const bool dropped = appendrow(line, state.rowbuffer);
  if (state.storing && (state.rowbuffer.count() >= sink.batch() || state.rowbuffer.bytes() >= sink.batchbytes()))
    sink.take(state.rowbuffer);
  return dropped ? Warning::droppedvalues : Warning::none;
}

}  // namespace

bool isheader(std::string_view line) {
  return !line.empty() && line.back() == ')' && line.find('(') != std::string_view::npos;
}

std::vector<std::string_view> declarations(std::string_view header) {
  assert(isheader(header));
  const std::size_t open = header.find('(');
  // For "R(a,b)", open is 1 and the size 6, so 3 characters from index 2 give "a,b". The length
  // cannot wrap, as a header's "(" comes before its final ")".
  const std::string_view inner = header.substr(open + 1, header.size() - open - 2);
  std::vector<std::string_view> parts;
  std::size_t depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // An unmatched ")" is passed over; depth is unsigned and would wrap below zero, after which
      // no comma would split.
      if (depth > 0) --depth;
    } else if (c == ',' && depth == 0) {
      // "a decimal(5,2),b" splits into "a decimal(5,2)" and "b", since depth is 1 at the inner
      // comma.
      parts.push_back(inner.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part has no comma after it and is added even when empty, so "R()" declares one
  // attribute with an empty text.
  parts.push_back(inner.substr(start));
  return parts;
}

std::unique_ptr<TableSink> TableSink::another(Store& store) { return std::make_unique<StoreSink>(store); }

// The first rows are swapped in, not copied; later ones are appended. Either way the caller's
// buffer is then cleared to the table's width.
void StoreSink::take(Rows& rows) {
  Table& table = store_.tables.back();
  if (table.rows.count() == 0)
    std::swap(table.rows, rows);
  else
    table.rows.append(rows);
  rows.clear(table.attrs.size());
}

Warning processline(std::string_view line, ReaderState& state, TableSink& sink) {
  if (debug_mode0) traceline(line);
  if (isheader(line)) return openheader(line, state, sink);
  if (isblockend(line)) {
    // Further empty lines do nothing, and `declared` stays set, so later data lines still have a
    // table to join.
    if (state.lastline) completetable(state, sink);
    return Warning::none;
  }
  if (!state.declared) return Warning::orphanrow;
  return stagerow(line, state, sink);
}

// Must run before the next header is processed, which replaces both names.
LineWarning linewarning(std::uint64_t line, Warning warning, const ReaderState& state) {
  if (warning == Warning::rowheader) return {line, warning, state.opened, state.before};
  return {line, warning};
}

void keepunnamed(const Names& named, std::vector<LineWarning>& warnings) {
  std::erase_if(warnings,
                [&](const LineWarning& w) { return w.warning == Warning::rowheader && named.contains(w.table); });
}

void namecommaheaders(const Store& store, std::vector<LineWarning>& warnings) {
  // t only moves forward: warnings and tables come in the same order, so one pass pairs them.
  std::size_t t = 0;
  for (LineWarning& w : warnings) {
    if (w.warning != Warning::commaheader) continue;
    while (t < store.tables.size() && store.tables[t].name.find(',') == std::string::npos) ++t;
    if (t == store.tables.size()) return;  // reading stopped before that table was stored
    w.table = store.tables[t].name;
    if (t > 0) w.previous = store.tables[t - 1].name;
    // Steps past the matched table, so the next warning gets the next one with a comma.
    ++t;
  }
}

}  // namespace natjoin
