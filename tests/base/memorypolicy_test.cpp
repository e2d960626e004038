// Tests that every plan a step may be given holds at once what its room
// allows and keeps open the files its limit allows, whatever its room, its
// operands, its threads and its limit on open files.
#include "base/memorypolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace natjoin::memorypolicy {
namespace {

constexpr std::uint64_t mb = std::uint64_t{1} << 20;

// What a step holds at once in its largest phase, counted from what it
// does, not from the plan's own fields: partitioning (both operands' part
// files, a segment read on each side, the file of the step's rows, the
// chained tables), joining pairs (each lane's pair, its runs' file, its two
// sides' blocks while they are made, two segments read; the file of the
// step's rows, the chained tables) and merging (the runs read at once, the
// scratch file and the file of the step's rows, the chained tables).
std::uint64_t heldatonce(const StepPlan& p) {
  const std::uint64_t partitioning = 2 * p.parts * p.partbuffer + 2 * p.readbuffer + p.filebuffer + p.chained;
  const std::uint64_t pairs = p.lanes * (p.laneshare + p.filebuffer + 2 * p.blocks * p.blockbuffer + 2 * p.readbuffer) +
                              p.filebuffer + p.chained;
  const std::uint64_t merging = p.fanin * p.mergebuffer + 2 * p.filebuffer + p.chained;
  return std::max({partitioning, pairs, merging});
}

// The files a step keeps open at once: the left operand's while it is
// partitioned, both operands' parts, and per lane its runs' file and, at
// each level down, the blocks of both sides.
std::uint64_t openatonce(const StepPlan& p) {
  return 1 + 2 * p.parts + p.lanes * (1 + static_cast<std::uint64_t>(p.levels) * 2 * p.blocks);
}

TEST(MemoryPolicy, EveryPlanFitsItsRoomAndItsFiles) {
  const std::uint64_t rooms[] = {0, 1, 3, 4096, mb, 4 * mb, 16 * mb, 32 * mb, 256 * mb, 1024 * mb, 64 * 1024 * mb};
  const std::uint64_t nofiles[] = {0, 16, 18, 48, 64, 256, 1024, 65536, UINT64_MAX};
  const std::size_t threads[] = {1, 2, 8};
  ASSERT_LE(leastheld(), smallest / 2) << "a run's smallest no longer keeps room for a plan's least sizes";
  for (const std::uint64_t room : rooms)
    for (const std::uint64_t cost : {std::uint64_t{0}, room / 2, 10 * room + 7, 1000 * room + 1})
      for (const std::uint64_t released : {std::uint64_t{0}, room})
        for (const std::size_t t : threads)
          for (const std::uint64_t nofile : nofiles) {
            const StepPlan p = plan(room, cost, released, t, nofile);
            SCOPED_TRACE("room " + std::to_string(room) + ", cost " + std::to_string(cost) + ", released " +
                         std::to_string(released) + ", threads " + std::to_string(t) + ", files " +
                         std::to_string(nofile));
            // Nothing a step divides by or sizes a buffer with is zero.
            EXPECT_GE(p.lanes, 1u);
            EXPECT_LE(p.lanes, t);
            EXPECT_GE(p.parts, 2u);
            EXPECT_GE(p.blocks, 2u);
            EXPECT_GE(p.levels, 1);
            EXPECT_LE(p.levels, deepest);
            EXPECT_GE(p.fanin, 2u);
            for (const std::size_t buffer : {p.partbuffer, p.blockbuffer, p.filebuffer, p.readbuffer, p.mergebuffer})
              EXPECT_GE(buffer, std::size_t{16} << 10);
            EXPECT_GT(chunk(p.chained, p.chained, 3), 0u);
            // Its memory: within its room (and what it gives back), once the
            // least sizes fit; past it by no more than those.
            const std::uint64_t held = heldatonce(p);
            EXPECT_LE(held, room + released + (room >= 32 * mb ? 0 : leastheld()));
            // Its files: within the limit less the run's others, wherever
            // the least a step opens fits.
            EXPECT_EQ(p.files, openatonce(p));
            if (nofile >= otherfiles + openatonce(plan(0, 0, 0, 1, 0))) {
              EXPECT_LE(openatonce(p), nofile - otherfiles);
            }
            // Two lanes where there are threads and files for both.
            if (t > 1 && nofile >= 1024) {
              EXPECT_EQ(p.lanes, 2u);
            }
            // Parts that a lane can hold in pairs, unless the files allow no more.
            if (nofile >= 1024 && p.parts < 48) {
              EXPECT_LE(cost / p.parts, std::max<std::uint64_t>(p.laneshare / 2, 1));
            }
          }
}

}  // namespace
}  // namespace natjoin::memorypolicy
