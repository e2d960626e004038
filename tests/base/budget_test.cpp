// Tests of the memory budget: what is counted, the refusal past the limit,
// and growth that fits the limit where doubling would not.
#include "base/budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/flat.h"
#include "base/pages.h"

namespace natjoin {
namespace {

TEST(Budget, CountsBlocksAndAllocationsAndRefusesPastTheLimit) {
  const std::uint64_t before = budget::held();
  {
    const pages::Buffer small(1000);
    const pages::Buffer large(3 << 20);
    auto owned = std::make_unique<char[]>(5000);
    EXPECT_GE(budget::held() - before, 1000u + (4u << 20) + 5000u);
  }
  EXPECT_EQ(budget::held(), before) << "all given back";

  const budget::Scope scope(budget::held() + (8 << 20));
  EXPECT_THROW(pages::Buffer(16 << 20), std::bad_alloc);
  EXPECT_THROW(std::string(16 << 20, 'x'), std::bad_alloc);
  EXPECT_THROW(budget::take(16 << 20), std::bad_alloc);
  EXPECT_EQ(budget::held(), before) << "a refusal counts nothing";
  const pages::Buffer fits(4 << 20);
  EXPECT_EQ(fits.size(), std::size_t{4} << 20);
}

TEST(Budget, AScopePutsTheLimitBefore) {
  const std::uint64_t outer = budget::limit();
  {
    const budget::Scope scope(123);
    EXPECT_EQ(budget::limit(), 123u);
  }
  EXPECT_EQ(budget::limit(), outer);
}

int finds = 0;  // calls of the finder below

TEST(Budget, ALimitFoundLaterIsFoundOnceAndOnlyWhenNeeded) {
  finds = 0;
  const std::uint64_t before = budget::held();
  static std::uint64_t found;
  found = before + (6 << 20);
  const budget::Scope scope(
      [] {
        ++finds;
        return found;
      },
      before + (2 << 20));
  { const pages::Buffer below(1 << 20); }
  EXPECT_EQ(finds, 0) << "below the first mark nothing is found";
  EXPECT_EQ(budget::roomsofar(), budget::unlimited) << "no ceiling: the room so far is not a limit";
  EXPECT_EQ(finds, 0) << "the room so far finds nothing";
  const pages::Buffer above(4 << 20);
  EXPECT_EQ(finds, 1);
  EXPECT_THROW(pages::Buffer(4 << 20), std::bad_alloc) << "past the found limit";
  EXPECT_EQ(finds, 1);
  EXPECT_EQ(budget::roomsofar(), budget::room());
  {
    // A ceiling, as a limit the user sets, is the room so far.
    const budget::Scope ceiling([] { return budget::unlimited; }, budget::held() + (2 << 20),
                                budget::held() + (3 << 20));
    EXPECT_NEAR(static_cast<double>(budget::roomsofar()), 3 << 20, 1 << 16);
  }
}

TEST(Budget, AnArrayGrowsByWhatFitsWhereDoublingDoesNot) {
  Flat<char> values;
  values.reserve(10 << 20);  // a block of 10 MB, whose doubling would take 10 MB more
  values.extend(10 << 20);
  // Room for 4 MB more, and 1 MB for the test's own texts.
  const budget::Scope scope(budget::held() + (5 << 20));
  values.extend(2 << 20);
  EXPECT_EQ(values.size(), std::size_t{12} << 20);
  EXPECT_THROW(values.extend(8 << 20), std::bad_alloc);
  EXPECT_EQ(values.size(), std::size_t{12} << 20) << "a refused growth leaves the array as it was";
}

TEST(Budget, AnArrayHoldsLittleMoreThanItsValues) {
  // Grown value by value past 2 MB, an array grows by an eighth, so that the
  // room it holds beyond its values is small; made smaller, it gives back
  // what lies beyond its values in whole 2 MB blocks, but under 2 MB it
  // keeps its 2 MB page.
  const std::uint64_t before = budget::held();
  Flat<char> values;
  constexpr std::size_t size = 20 << 20;
  for (std::size_t i = 0; i < size; ++i) values.push_back(static_cast<char>('a' + i % 26));
  EXPECT_LE(budget::held() - before, size + size / 8 + (std::size_t{2} << 20));
  values.truncate(5 << 20);
  values.shrink();
  EXPECT_EQ(budget::held() - before, std::uint64_t{6} << 20) << "whole 2 MB blocks";
  EXPECT_EQ(values.size(), std::size_t{5} << 20);
  EXPECT_EQ(values[0], 'a');
  EXPECT_EQ(values[(5 << 20) - 1], static_cast<char>('a' + ((5 << 20) - 1) % 26));
  Flat<char> small;
  small.extend(3 << 20);
  small.truncate(1 << 20);
  small.shrink();
  EXPECT_EQ(budget::held() - before, std::uint64_t{10} << 20) << "less than 2 MB keeps its 2 MB page";
}

}  // namespace
}  // namespace natjoin
