// The merge of runs into one order by (rank, position): ties on rank across
// runs, empty runs, and more runs than are read at once, merged in passes.
#include "spill/merge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support.h"

namespace natjoin {
namespace {

struct Row {
  std::uint64_t rank;
  std::uint64_t pos;
  std::string cells;  // names the run and the row
  bool operator<(const Row& other) const { return std::tie(rank, pos) < std::tie(other.rank, other.pos); }
};

class Collect final : public RowOut {
 public:
  void row(std::uint64_t rank, std::uint64_t pos, Cells cells) override {
    std::string text;
    for (const std::string_view piece : cells) text += piece;
    rows.push_back({rank, pos, text});
  }
  std::vector<Row> rows;
};

// Runs of `rows` rows each, the rows of run r at ranks r, r + step, ...,
// each with position `pos`.
std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> interleaved(std::size_t runs, std::size_t rows,
                                                                              std::uint64_t pos) {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> made(runs);
  for (std::size_t r = 0; r < runs; ++r)
    for (std::size_t i = 0; i < rows; ++i) made[r].push_back({r + i * runs, pos});
  return made;
}

TEST(Merge, RowsComeByRankThenPositionWhateverTheRunsAndTheFanIn) {
  const struct {
    const char* what;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> runs;  // (rank, pos) of each row
    std::size_t fanin;
  } cases[] = {
      {"ties on rank across runs: the position decides", {{{1, 5}, {2, 0}}, {{1, 2}, {2, 1}}, {{1, 9}, {3, 0}}}, 3},
      {"a run alone", {{{0, 0}, {0, 1}, {7, 0}}}, 2},
      {"empty runs among others", {{}, {{4, 4}}, {}, {{2, 0}, {4, 5}}, {}}, 2},
      {"more runs than the fan-in: merged in passes", interleaved(9, 5, 3), 2},
      {"ties across passes", {{{5, 1}}, {{5, 0}}, {{5, 3}}, {{5, 2}}, {{4, 9}}, {{5, 4}}, {{6, 0}}}, 2},
      {"ranks past 2^32", {{{std::uint64_t{1} << 40, 0}}, {{(std::uint64_t{1} << 40) - 1, 1}}}, 2},
  };
  const testing::TempDir dir;
  const TempDirectory temp(dir.path.string(), systemio());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFile file(temp, 256);
    TempFile scratch(temp, 256);
    std::vector<Segment> segments;
    std::vector<Row> expected;
    for (std::size_t r = 0; r < c.runs.size(); ++r) {
      RunOut run(file);
      for (std::size_t i = 0; i < c.runs[r].size(); ++i) {
        const Row row{c.runs[r][i].first, c.runs[r][i].second,
                      "run " + std::to_string(r) + " row " + std::to_string(i) + ","};
        // Written in two pieces, read back as one.
        const std::string_view cells = row.cells;
        const std::string_view pieces[] = {cells.substr(0, cells.size() / 2), cells.substr(cells.size() / 2)};
        run.row(row.rank, row.pos, pieces);
        expected.push_back(row);
      }
      segments.push_back(run.finish());
    }
    std::sort(expected.begin(), expected.end());
    Collect out;
    merge(segments, c.fanin, 64, scratch, out, nullptr);
    ASSERT_EQ(out.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(out.rows[i].cells == expected[i].cells && out.rows[i].rank == expected[i].rank &&
                  out.rows[i].pos == expected[i].pos)
          << "row " << i << ": " << out.rows[i].cells << " (" << out.rows[i].rank << ", " << out.rows[i].pos
          << "), expected " << expected[i].cells << " (" << expected[i].rank << ", " << expected[i].pos << ")";
  }
}

}  // namespace
}  // namespace natjoin
