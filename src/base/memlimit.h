// How much memory the system lets this process hold: the limit of its memory
// cgroup (version 2's memory.max, version 1's memory.limit_in_bytes), less
// what the cgroup's other processes hold, or else what the machine has
// available besides what the process holds; each less a reserve for what a run holds uncounted (its stacks,
// its code, the page tables, the file pages it writes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace natjoin {

// The bytes a run may count against its budget, as the system stands now.
std::uint64_t memorybudget();

// The parts memorybudget() reads, for the tests.
namespace memlimit {

// The path of this process's cgroup in the hierarchy of `controller`, from
// the text of /proc/self/cgroup; an empty controller names version 2's
// unified hierarchy.
std::optional<std::string> cgroupof(std::string_view proccgroup, std::string_view controller);

// Where the hierarchy holding `controller` is mounted, from the text of
// /proc/self/mountinfo: the mount point, and the path within the hierarchy
// that is mounted there. An empty controller names version 2's hierarchy.
struct Mount {
  std::string point;
  std::string root;
};
std::optional<Mount> mountof(std::string_view mountinfo, std::string_view controller);

// The value of `key` in a text of "key value" lines, as memory.stat and
// /proc/meminfo hold them.
std::optional<std::uint64_t> valueof(std::string_view text, std::string_view key);

// What a memory cgroup of limit `limit` leaves a process when its processes
// hold `held`, of which `own` is the process's own (which the process counts
// as its own, not as another's).
std::uint64_t leftof(std::uint64_t limit, std::uint64_t held, std::uint64_t own);

// What a run may count of `bytes` it is allowed: all but a reserve.
std::uint64_t withoutreserve(std::uint64_t bytes);

}  // namespace memlimit

}  // namespace natjoin
