// Tests of finding how much memory the system allows: the texts of
// /proc/self/cgroup, /proc/self/mountinfo, memory.stat and /proc/meminfo.
#include "base/memlimit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace natjoin {
namespace {

using namespace memlimit;

// An empty name asks for the version 2 hierarchy, whose line has an empty controller list; any
// other name must match one entry of a line's comma-separated list.
TEST(MemLimit, FindsTheCgroupOfEachHierarchy) {
  const std::string v1 = "9:name=systemd:/\n4:memory:/process_api/aa67\n3:cpu,cpuacct:/x\n0::/\n";
  EXPECT_EQ(cgroupof(v1, "memory"), "/process_api/aa67");
  // The name stands second in "cpu,cpuacct", so comparing the whole list would miss it.
  EXPECT_EQ(cgroupof(v1, "cpuacct"), "/x");
  EXPECT_EQ(cgroupof(v1, ""), "/");
  EXPECT_EQ(cgroupof("0::/user.slice/session-1.scope\n", ""), "/user.slice/session-1.scope");
  // A missing controller gives no value; the path of the "0::" line does not stand in for it.
  EXPECT_EQ(cgroupof("0::/user.slice\n", "memory"), std::nullopt);
  EXPECT_EQ(cgroupof("4:memory:/a\n", ""), std::nullopt);
}

TEST(MemLimit, FindsWhereAHierarchyIsMounted) {
  // The optional fields before " - " number none, one or two here, so the file system type has no
  // fixed column.
  const std::string mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "35 31 0:32 /outer /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:12 master:3 - cgroup2 cgroup2 rw\n";
  const std::optional<Mount> memory = mountof(mountinfo, "memory");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->point, "/sys/fs/cgroup/memory");
  EXPECT_EQ(memory->root, "/outer");
  // The empty name selects the cgroup2 mount.
  const std::optional<Mount> unified = mountof(mountinfo, "");
  ASSERT_TRUE(unified);
  EXPECT_EQ(unified->point, "/sys/fs/cgroup/unified");
  EXPECT_FALSE(mountof(mountinfo, "pids"));
}

TEST(MemLimit, ReadsValuesAndWhatACgroupLeaves) {
  const std::string stat = "cache 1000\nrss 20\nhierarchical_memory_limit 67108864\ntotal_rss 4096\n";
  // "total_rss" ends in the same letters, so the whole key must match.
  EXPECT_EQ(valueof(stat, "rss"), 20u);
  EXPECT_EQ(valueof(stat, "total_rss"), 4096u);
  EXPECT_EQ(valueof(stat, "hierarchical_memory_limit"), 67108864u);
  EXPECT_EQ(valueof(stat, "swap"), std::nullopt);
  // A kB value comes back in bytes: 1024 kB gives 1048576.
  EXPECT_EQ(valueof("MemTotal:       24576000 kB\nMemAvailable:   1024 kB\n", "MemAvailable"), 1024u * 1024);
  EXPECT_EQ(valueof("anon 5\nanon_thp 7\n", "anon"), 5u);
  // /proc/PID/status: a tab after the colon, then blanks.
  EXPECT_EQ(valueof("VmSize:\t  123456 kB\nRssAnon:\t     156 kB\n", "RssAnon"), 156u * 1024);
  std::ifstream self("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  EXPECT_GT(valueof(status, "RssAnon").value_or(0), 0u);
  // What the cgroup's other processes hold is taken from its limit; the
  // process's own memory is not.
  const std::uint64_t m = std::uint64_t{1} << 20;
  EXPECT_EQ(leftof(64 * m, 20 * m, 20 * m), 64 * m);
  // Others hold 30 - 10 = 20 MB, which leaves 64 - 20 = 44.
  EXPECT_EQ(leftof(64 * m, 30 * m, 10 * m), 44 * m);
  // Own memory above the cgroup's usage counts as nothing held by others; the unsigned difference
  // 5 - 10 would wrap.
  EXPECT_EQ(leftof(64 * m, 5 * m, 10 * m), 64 * m);
  // Usage past the limit leaves 0, again without wrapping.
  EXPECT_EQ(leftof(64 * m, 100 * m, 0), 0u);
  EXPECT_GT(memorybudget(), 0u);
}

}  // namespace
}  // namespace natjoin
