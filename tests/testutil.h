// Helpers of the unit tests: small tuning, stores read from lines or built
// directly, and their tables as plain texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reader.h"
#include "store.h"
#include "support.h"
#include "tuning.h"

namespace natjoin::testing {

// Tuning that makes small inputs take every path: buffers of `buffer` bytes,
// several readers for an input of any size, and every natural join step on
// `threads` threads.
inline Tuning smalltuning(std::size_t threads, std::size_t buffer = 7) {
  Tuning tuning;
  tuning.threads = threads;
  tuning.readbuffer = buffer;
  tuning.writebuffer = buffer;
  tuning.splitfrom = 1;
  tuning.parallelfrom = 0;
  return tuning;
}

using Table = std::vector<std::vector<std::string>>;

// Reads `lines` as the input lines from the third on, then the closing line feed.
inline Store readlines(const std::vector<std::string_view>& lines) {
  Store store;
  ReaderState state;
  for (const std::string_view line : lines) processline(line, state, store);
  processline("\n", state, store);
  return store;
}

// The rows of a block, value by value.
inline Table rowsof(const Rows& rows) {
  Table table;
  for (std::size_t r = 0; r < rows.count(); ++r) {
    table.emplace_back();
    for (std::size_t c = 0; c < rows.width(); ++c) table.back().emplace_back(rows.value(r, c));
  }
  return table;
}

// The completed rows of a stored table, value by value.
inline Table rowsof(const natjoin::Table& table) {
  Table rows;
  for (std::int64_t r = 0; r <= table.lastrows; ++r) {
    rows.emplace_back();
    for (std::size_t c = 0; c < table.attrs.size(); ++c)
      rows.back().emplace_back(table.rows.value(static_cast<std::size_t>(r), c));
  }
  return rows;
}

inline std::vector<std::string> textsof(const natjoin::Table& table) {
  std::vector<std::string> texts;
  for (const Attribute& a : table.attrs) texts.push_back(a.text);
  return texts;
}

// Adds a table built directly, bypassing the line format.
inline void addtable(Store& store, std::string name, const std::vector<std::string>& texts, const Table& rows) {
  natjoin::Table table;
  table.name = std::move(name);
  for (const std::string& text : texts) table.attrs.push_back({text, text});
  table.rows.clear(texts.size());
  for (const auto& row : rows)
    for (const std::string& value : row) table.rows.addvalue(value);
  table.lastrows = static_cast<std::int64_t>(rows.size()) - 1;
  store.tables.push_back(std::move(table));
}

}  // namespace natjoin::testing
