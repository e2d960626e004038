// The memory policy's rules, in the order its header states them.
#include "base/memorypolicy.h"

#include <sys/resource.h>

#include <algorithm>

#include "base/budget.h"
#include "base/memlimit.h"

namespace natjoin::memorypolicy {

namespace {

// The soft limit on open files, or 1024 where it cannot be told.
std::uint64_t openfiles() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

}  // namespace

std::uint64_t setlimit(std::uint64_t asked) { return std::min(asked, rlimitbudget()); }

std::uint64_t room(const Tuning& tuning) {
  if (tuning.memory != 0) return tuning.memory;
  const std::uint64_t room = budget::room();
  return room == budget::unlimited ? std::uint64_t{1} << 30 : room;
}

Tuning fitted(Tuning tuning, std::uint64_t room) {
  const std::size_t most = static_cast<std::size_t>(std::max<std::uint64_t>(room / 16, 64 << 10));
  tuning.readbuffer = std::min(tuning.readbuffer, most);
  tuning.writebuffer = std::min(tuning.writebuffer, most);
  tuning.batchrows = std::min(tuning.batchrows, std::max<std::size_t>(most / 8, 1024));
  return tuning;
}

std::size_t tempbuffer(std::uint64_t room) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room / 32, 64 << 10, 1 << 20));
}

bool mayspill(std::optional<std::uint64_t> size, std::uint64_t room) { return !size || *size * 4 > room; }

bool surespill(std::optional<std::uint64_t> size, std::uint64_t room) { return size && *size > room; }

std::uint64_t keepwhilereading(std::uint64_t room) { return room / 10 * 6; }

std::size_t batchbytes(std::uint64_t keep) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(keep / 8, 64 << 10, 4 << 20));
}

bool batchfits(std::uint64_t held, std::uint64_t more, std::uint64_t room) {
  return room > more + held / 8 + (std::uint64_t{8} << 20);
}

std::uint64_t stepshare(std::uint64_t room) { return std::max<std::uint64_t>(room / 10 * 7, 2); }

std::uint64_t roomsofar(const Tuning& tuning) {
  if (tuning.memory != 0) return tuning.memory;
  const std::uint64_t room = budget::roomsofar();
  return room == budget::unlimited ? std::uint64_t{1} << 30 : room;
}

std::uint64_t keptunasked(const Tuning& tuning) { return tuning.memory != 0 ? 0 : smallest / 4; }

std::uint64_t stepcost(std::uint64_t left, std::uint64_t right) { return 32 * (left + right); }

std::uint64_t heldcost(std::uint64_t bytes, std::uint64_t rows) { return bytes + rows * 48; }

std::size_t maxparts() { return static_cast<std::size_t>(std::clamp<std::uint64_t>(openfiles() / 5, 2, 48)); }

std::size_t maxblocks() { return static_cast<std::size_t>(std::clamp<std::uint64_t>(openfiles() / 64, 2, 8)); }

std::size_t partbuffer(std::uint64_t share, std::size_t parts) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share / 8 / parts, 16 << 10, 1 << 20));
}

std::size_t fanin(std::uint64_t share, std::size_t buffer) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(share / (2 * buffer), 2, 512));
}

}  // namespace natjoin::memorypolicy
