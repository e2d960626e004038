// Tests of a table's distinct rows.
#include "engine/distinct.h"

#include <gtest/gtest.h>

#include "engine/hashtable.h"
#include "testutil.h"

namespace natjoin {
namespace {

TEST(DistinctRows, KeepsFirstOccurrencesInOrder) {
  Store store;
  testing::addtable(store, "R", {"a", "b"},
                    {{"1", "x"}, {"2", "y"}, {"1", "x"}, {"1", "y"}, {"2", "y"}, {"", ""}, {"", ""}});
  HashSpace space;
  const Flat<std::uint32_t> kept = distinctrows(store.tables[0].rows, space);
  // These are row numbers: of the two rows of empty texts, 5 is kept and 6 dropped.
  EXPECT_EQ(std::vector<std::uint32_t>(kept.begin(), kept.end()), (std::vector<std::uint32_t>{0, 1, 3, 5}));
  EXPECT_TRUE(distinctrows(Rows{}, space).empty());
}

// The two values hash alike as far as a table of two entries can tell, so a count of 2 requires
// comparing the values themselves; trusting the hash would drop y as a repeat of x.
TEST(DistinctRows, RowsWhoseHashesCollideAreBothKept) {
  const auto [x, y] = testing::collidingvalues(2);
  Store store;
  testing::addtable(store, "R", {"a"}, {{x}, {y}});
  HashSpace space;
  EXPECT_EQ(distinctrows(store.tables[0].rows, space).size(), 2u);
}

}  // namespace
}  // namespace natjoin
