// Partitioning a source held in part and written in part: every row in one
// part, in its order and with its place, and rows that agree on the values
// hashed in the same part.
#include "spill/partition.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "testutil.h"

namespace natjoin {
namespace {

TEST(Partition, EveryRowLandsInOnePartInItsOrderWithItsPlace) {
  // Rows "k,v," with keys repeating; the first 40 held, the rest written
  // as records ranked on from there.
  const testing::TempDir dir;
  const TempDirectory temp(dir.path.string(), systemio());
  std::vector<std::string> cells;
  testing::Table held;
  for (int i = 0; i < 100; ++i) {
    const std::string k = std::to_string(i % 7);
    const std::string v = "v" + std::to_string(i % 3);
    cells.push_back(k + "," + v + ",");
    if (i < 40) held.push_back({k, v});
  }
  Store store;
  testing::addtable(store, "R", {"k", "v"}, held);
  TempFile file(temp, 256);
  RecordWriter writer(file);
  for (std::size_t i = 40; i < cells.size(); ++i) writer.put(i, 0, cells[i]);
  const Source source{&store.tables[0].rows, {writer.finish()}};
  const struct {
    const char* what;
    std::vector<std::size_t> cols;
    std::size_t parts;
  } cases[] = {
      {"by the first value", {0}, 4}, {"by the second value", {1}, 3}, {"by both, in the other order", {1, 0}, 5},
      {"by whole rows", {}, 4},       {"into one part", {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Part> parts = partition(source, c.cols, 42, c.parts, {256, 64}, temp, nullptr);
    ASSERT_EQ(parts.size(), c.parts);
    std::vector<int> seen(cells.size(), 0);
    std::map<std::string, std::size_t> partofkey;  // the hashed values, and the part they went to
    for (std::size_t p = 0; p < parts.size(); ++p) {
      std::uint64_t before = 0;
      bool first = true;
      eachrow(parts[p].source, 64, [&](std::uint64_t place, std::string_view row) {
        ASSERT_LT(place, cells.size()) << "part " << p;
        EXPECT_EQ(row, cells[place]) << "part " << p << ", place " << place;
        EXPECT_TRUE(first || place > before) << "part " << p << ": place " << place << " after " << before;
        first = false;
        before = place;
        ++seen[place];
        std::string key;
        if (c.cols.empty()) key = row;
        for (const std::size_t col : c.cols) key += std::string(valueat(row, col)) + "|";
        const auto [at, added] = partofkey.emplace(key, p);
        EXPECT_EQ(at->second, p) << "values " << key << " in parts " << at->second << " and " << p;
      });
    }
    for (std::size_t place = 0; place < cells.size(); ++place)
      EXPECT_EQ(seen[place], 1) << "the row at place " << place;
  }
}

}  // namespace
}  // namespace natjoin
