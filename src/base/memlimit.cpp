// Finding the memory this process may hold, from /proc and the cgroup files.
#include "base/memlimit.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/tuning.h"

namespace natjoin {

namespace memlimit {

namespace {

// The bytes of a file, or nothing when it cannot be read. (Plain system
// calls: a file stream's first use costs a run as short as natjoin's
// shortest a tenth of its time.)
std::optional<std::string> textof(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find(at, from);
    parts.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) return parts;
    from = end + 1;
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whether `list`, separated by commas, holds `item`.
bool among(std::string_view list, std::string_view item) {
  const std::vector<std::string_view> items = split(list, ',');
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The directory of this process's cgroup in the hierarchy of `controller`,
// from the texts of /proc/self/cgroup and /proc/self/mountinfo.
std::optional<std::string> cgroupdir(std::string_view cgroup, std::string_view mountinfo, std::string_view controller) {
  const std::optional<std::string> path = cgroupof(cgroup, controller);
  const std::optional<Mount> mount = mountof(mountinfo, controller);
  if (!path || !mount) return std::nullopt;
  std::string_view within = *path;
  if (mount->root != "/" && within.starts_with(mount->root)) within.remove_prefix(mount->root.size());
  if (within == "/") within = "";
  return mount->point + std::string(within);
}

// The smallest memory.max from `dir` up to `top`, if any is set.
std::optional<std::uint64_t> version2(std::string dir, const std::string& top) {
  std::optional<std::uint64_t> least;
  for (;;) {
    if (const std::optional<std::string> max = textof(dir + "/memory.max")) {
      const std::optional<std::uint64_t> bytes = number(*max);  // "max" is no limit
      if (bytes && (!least || *bytes < *least)) least = bytes;
    }
    if (dir.size() <= top.size()) break;
    dir.erase(dir.rfind('/'));
  }
  return least;
}

}  // namespace

std::optional<std::string> cgroupof(std::string_view proccgroup, std::string_view controller) {
  for (const std::string_view line : split(proccgroup, '\n')) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    if (controller.empty() ? line.substr(0, first) == "0" && controllers.empty() : among(controllers, controller))
      return std::string(line.substr(second + 1));
  }
  return std::nullopt;
}

std::optional<Mount> mountof(std::string_view mountinfo, std::string_view controller) {
  for (const std::string_view line : split(mountinfo, '\n')) {
    // id parent major:minor root point options [optional fields] - type source superoptions
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> before = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> after = split(line.substr(dash + 3), ' ');
    if (before.size() < 5 || after.size() < 3) continue;
    const bool found = controller.empty() ? after[0] == "cgroup2" : after[0] == "cgroup" && among(after[2], controller);
    if (found) return Mount{std::string(before[4]), std::string(before[3])};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> valueof(std::string_view text, std::string_view key) {
  for (std::string_view line : split(text, '\n')) {
    if (!line.starts_with(key) || line.size() == key.size()) continue;
    line.remove_prefix(key.size());
    if (line.front() == ':') line.remove_prefix(1);
    // /proc/PID/status puts a tab after the colon, memory.stat a blank.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!blank(line.front())) continue;
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    std::uint64_t scale = 1;
    if (line.ends_with(" kB")) {
      line.remove_suffix(3);
      scale = 1024;
    }
    const std::optional<std::uint64_t> value = number(line);
    if (value) return *value * scale;
  }
  return std::nullopt;
}

std::uint64_t leftof(std::uint64_t limit, std::uint64_t held, std::uint64_t own) {
  const std::uint64_t others = held > own ? held - own : 0;
  return limit > others ? limit - others : 0;
}

std::optional<std::uint64_t> leftbyrlimits(std::string_view status, const Rlimits& limits) {
  if (limits.space == UINT64_MAX && limits.data == UINT64_MAX) return std::nullopt;
  const std::uint64_t own = valueof(status, "RssAnon").value_or(0);
  // A thread whose stack the limit cannot hold is not made (its work is
  // done by the thread that would have made it).
  const std::uint64_t stacks = std::min(limits.threads * limits.stack, std::min(limits.space, limits.data) / 4);
  const auto left = [&](std::uint64_t limit, std::string_view key) {
    const std::uint64_t taken = valueof(status, key).value_or(0) + stacks;
    return limit > taken ? limit - taken : 0;
  };
  std::uint64_t allowed = UINT64_MAX;
  if (limits.space != UINT64_MAX) allowed = own + left(limits.space, "VmSize") / 2;
  if (limits.data != UINT64_MAX) allowed = std::min(allowed, own + left(limits.data, "VmData"));
  return allowed;
}

namespace {

// The limits this process runs under.
Rlimits rlimits() {
  const auto soft = [](int resource) -> std::uint64_t {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
    return limit.rlim_cur;
  };
  Rlimits limits{soft(RLIMIT_AS), soft(RLIMIT_DATA), 0, 0};
  // A thread's stack is the stack limit, or 2 MB where it has none (as the
  // C library sizes it); the threads: a step's, the output's writer and the
  // progress line's.
  const std::uint64_t stack = soft(RLIMIT_STACK);
  limits.stack = stack == UINT64_MAX ? std::uint64_t{2} << 20 : stack;
  limits.threads = processors() + 2;
  return limits;
}

}  // namespace

}  // namespace memlimit

void onearenaunderlimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
}

std::uint64_t rlimitbudget() {
  using namespace memlimit;
  const Rlimits limits = rlimits();
  if (limits.space == UINT64_MAX && limits.data == UINT64_MAX) return UINT64_MAX;
  return leftbyrlimits(textof("/proc/self/status").value_or(""), limits).value_or(UINT64_MAX);
}

std::uint64_t memorybudget() {
  using namespace memlimit;
  // What the machine has available, then what a cgroup allows of it.
  // The run's own memory (the budget counts it from the start) is neither
  // another's nor taken from what is available.
  const std::string status = textof("/proc/self/status").value_or("");
  const std::uint64_t own = valueof(status, "RssAnon").value_or(0);
  std::uint64_t allowed = UINT64_MAX;
  if (const std::optional<std::string> meminfo = textof("/proc/meminfo"))
    if (const std::optional<std::uint64_t> available = valueof(*meminfo, "MemAvailable")) allowed = *available + own;
  const std::string cgroup = textof("/proc/self/cgroup").value_or("");
  const std::string mountinfo = textof("/proc/self/mountinfo").value_or("");
  if (const std::optional<std::string> dir = cgroupdir(cgroup, mountinfo, "")) {
    const std::optional<std::uint64_t> limit = version2(*dir, mountof(mountinfo, "")->point);
    const std::uint64_t held = valueof(textof(*dir + "/memory.stat").value_or(""), "anon").value_or(0);
    if (limit) allowed = std::min(allowed, leftof(*limit, held, own));
  }
  if (const std::optional<std::string> dir = cgroupdir(cgroup, mountinfo, "memory")) {
    const std::string stat = textof(*dir + "/memory.stat").value_or("");
    std::optional<std::uint64_t> limit = valueof(stat, "hierarchical_memory_limit");
    if (!limit) limit = number(textof(*dir + "/memory.limit_in_bytes").value_or(""));
    const std::uint64_t held = valueof(stat, "total_rss").value_or(0);
    if (limit && *limit < (std::uint64_t{1} << 62)) allowed = std::min(allowed, leftof(*limit, held, own));
  }
  if (const std::optional<std::uint64_t> left = leftbyrlimits(status, rlimits())) allowed = std::min(allowed, *left);
  return allowed;
}

}  // namespace natjoin
