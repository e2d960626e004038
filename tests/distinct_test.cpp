// Tests of a table's distinct rows.
#include "distinct.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(DistinctRows, KeepsFirstOccurrencesInOrder) {
  Store store;
  testing::addtable(store, "R", {"a", "b"},
                    {{"1", "x"}, {"2", "y"}, {"1", "x"}, {"1", "y"}, {"2", "y"}, {"", ""}, {"", ""}});
  Flat<Slot> slots;
  // Rows 2, 4 and 6 equal rows 0, 1 and 5 and are dropped. Row 3 stays: its "1" and its "y" came
  // before, but never together.
  const Flat<std::uint32_t> kept = distinctrows(store.tables[0].rows, slots);
  EXPECT_EQ(std::vector<std::uint32_t>(kept.begin(), kept.end()), (std::vector<std::uint32_t>{0, 1, 3, 5}));
  // The slots passed here have already served the first call.
  EXPECT_TRUE(distinctrows(Rows{}, slots).empty());
}

}  // namespace
}  // namespace natjoin
