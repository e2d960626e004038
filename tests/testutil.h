// Helpers of the unit tests: small tuning, stores read from lines or built
// directly, and their tables as plain texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/tuning.h"
#include "engine/hashtable.h"
#include "engine/key.h"
#include "engine/store.h"
#include "io/reader.h"
#include "support.h"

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
  tuning.batchrows = 2;
  return tuning;
}

using Table = std::vector<std::vector<std::string>>;

// Reads `lines` as the input lines from the third on, then the closing line feed.
inline Store readlines(const std::vector<std::string_view>& lines) {
  Store store;
  ReaderState state;
  StoreSink sink(store);
  for (const std::string_view line : lines) processline(line, state, sink);
  processline("\n", state, sink);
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
  return rowsof(table.rows);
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
  store.tables.push_back(std::move(table));
}

// Two values whose keys (a one-value row, or the key of a join on one
// attribute) hash to the same tag and the same home slot in a hash table of
// `entries` entries, so that only comparing the values tells them apart.
// Found by search, so that they do whatever the hash function is.
inline std::pair<std::string, std::string> collidingvalues(std::size_t entries) {
  HashSpace space;
  const HashTable table(space, entries);
  Rows rows;
  rows.clear(1);
  constexpr std::uint32_t candidates = 1 << 21;  // a collision of 2^35 places is all but sure among 2^21 values
  for (std::uint32_t i = 0; i < candidates; ++i) rows.addvalue(std::to_string(i));
  const Key key = Key::rowsof(rows);
  std::unordered_map<std::uint64_t, std::uint32_t> seen;  // by tag and home slot, the first row there
  for (std::uint32_t row = 0; row < candidates; ++row) {
    const std::uint64_t hash = key.hash(&row);
    const auto [first, fresh] = seen.emplace(std::uint64_t{tagof(hash)} << 32 | table.home(hash), row);
    if (!fresh) return {std::string(rows.value(first->second, 0)), std::string(rows.value(row, 0))};
  }
  ADD_FAILURE() << "no two values collide";
  return {"0", "1"};
}

}  // namespace natjoin::testing
