// How much memory the system lets this process hold: the limit of its memory
// cgroup (version 2's memory.max, version 1's memory.limit_in_bytes), less
// what the cgroup's other processes hold, or else what the machine has
// available besides what the process holds; and what its address-space and
// data limits (ulimit -v, ulimit -d) leave of what it has mapped. What a
// run keeps back of it is the memory policy's (base/memorypolicy.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace natjoin {

// The bytes the system lets a run hold, as it stands now (UINT64_MAX: no
// limit is known).
std::uint64_t memorybudget();

// The bytes the address-space and data limits alone let a run hold (a
// cheap call where neither is set: UINT64_MAX, without reading /proc).
std::uint64_t rlimitbudget();

// Under an address-space limit (ulimit -v), makes every thread allocate
// from one malloc arena: each further arena reserves 64 MB of address
// space, which the budget does not see. Call before any thread starts.
void onearenaunderlimit();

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

// A process's address-space and data limits (UINT64_MAX: none), the stack
// each of its threads takes, and the threads it may start.
struct Rlimits {
  std::uint64_t space = UINT64_MAX;
  std::uint64_t data = UINT64_MAX;
  std::uint64_t stack = 0;
  std::uint64_t threads = 0;
};

// What `limits` let a process hold whose mappings the text of
// /proc/self/status gives, counting what it holds now (RssAnon) as its
// own: what is left of each limit after what is mapped and the threads'
// stacks to come (a quarter of the limit at most: a thread whose stack does
// not fit is not made), the address space halved (a growing block keeps address
// space up to the next power of two of its size); nothing where neither
// limit is set.
std::optional<std::uint64_t> leftbyrlimits(std::string_view status, const Rlimits& limits);

}  // namespace memlimit

}  // namespace natjoin
