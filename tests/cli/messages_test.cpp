// Tests of the texts: the progress line in each phase of a run.
#include "cli/messages.h"

#include <gtest/gtest.h>

namespace natjoin {
namespace {

TEST(MeterLine, SaysWhereTheRunIs) {
  struct Case {
    Meter::Phase phase;
    std::uint64_t total;
    std::uint32_t step;
    std::uint32_t steps;
    std::uint64_t done;
    const char* line;
  };
  const Case cases[] = {
      {Meter::Phase::starting, 0, 0, 0, 0, "natjoin: inditas"},
      {Meter::Phase::reading, 400 << 20, 0, 0, 120 << 20, "natjoin: olvasas 120/400 MB (30%)"},
      {Meter::Phase::reading, 0, 0, 0, 5 << 20, "natjoin: olvasas 5 MB"},  // not a file: size unknown
      {Meter::Phase::reading, 10 << 20, 0, 0, 12 << 20, "natjoin: olvasas 12/10 MB (100%)"},  // a file that grew
      // A join step: the share of its left rows done, and the rows made.
      {Meter::Phase::joining, 2000000, 1, 2, 900000, "natjoin: illesztes 1/2, 45% (1234567 sor)"},
      {Meter::Phase::joining, 0, 2, 2, 0, "natjoin: illesztes 2/2, 100% (1234567 sor)"},  // no left row
      // A step that spills: its operands partitioned, its parts joined one
      // by one, their rows merged.
      {Meter::Phase::partitioning, 4000000, 1, 2, 1000000, "natjoin: illesztes 1/2, reszekre bontas 25%"},
      {Meter::Phase::joiningparts, 16, 1, 2, 4, "natjoin: illesztes 1/2, resz 5/16, 25%"},
      {Meter::Phase::joiningparts, 16, 1, 2, 16, "natjoin: illesztes 1/2, resz 16/16, 100%"},
      {Meter::Phase::merging, 3000000, 2, 2, 2400000, "natjoin: illesztes 2/2, osszefesules 80%"},
      {Meter::Phase::writing, 1000000, 0, 0, 500000, "natjoin: iras 500000/1000000 sor (50%)"},
      {Meter::Phase::writing, 0, 0, 0, 0, "natjoin: iras 0 sor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Meter meter;
    meter.begin(c.phase, c.total, c.step, c.steps);
    meter.add(c.done);
    if (c.phase == Meter::Phase::joining) meter.made(1234567);
    EXPECT_EQ(progresstext(meter.read()), c.line);
  }
}

TEST(MeterLine, APhaseStartsFromNothing) {
  Meter meter;
  meter.begin(Meter::Phase::reading, 10 << 20);
  meter.add(10 << 20);
  meter.begin(Meter::Phase::writing, 8);
  meter.add(2);
  EXPECT_EQ(progresstext(meter.read()), "natjoin: iras 2/8 sor (25%)");
}

}  // namespace
}  // namespace natjoin
