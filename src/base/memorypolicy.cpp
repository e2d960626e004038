// The memory policy's rules, in the order its header states them.
#include "base/memorypolicy.h"

#include <sys/resource.h>

#include <algorithm>
#include <cassert>

#include "base/budget.h"
#include "base/memlimit.h"

namespace natjoin::memorypolicy {

namespace {

constexpr std::uint64_t kb = 1 << 10;
constexpr std::uint64_t mb = 1 << 20;

// `n` within [least, most].
std::size_t within(std::uint64_t n, std::uint64_t least, std::uint64_t most) {
  return static_cast<std::size_t>(std::clamp(n, least, most));
}

// What a step's join holds of `room`: seven tenths.
std::uint64_t shareof(std::uint64_t room) { return room / 10 * 7; }

}  // namespace

std::uint64_t withoutreserve(std::uint64_t bytes) {
  const std::uint64_t reserve = 8 * mb + bytes / 16;
  return bytes > reserve ? bytes - reserve : 0;
}

std::uint64_t setlimit(std::uint64_t asked) {
  const std::uint64_t rlimits = rlimitbudget();
  return std::min(asked, rlimits == UINT64_MAX ? rlimits : withoutreserve(rlimits));
}

std::uint64_t systemlimit() {
  const std::uint64_t allowed = memorybudget();
  return allowed == UINT64_MAX ? allowed : withoutreserve(allowed);
}

std::uint64_t room(const Tuning& tuning) {
  if (tuning.memory != 0) return tuning.memory;
  const std::uint64_t room = budget::room();
  return room == budget::unlimited ? std::uint64_t{1} << 30 : room;
}

std::uint64_t roomsofar(const Tuning& tuning) {
  if (tuning.memory != 0) return tuning.memory;
  const std::uint64_t room = budget::roomsofar();
  return room == budget::unlimited ? std::uint64_t{1} << 30 : room;
}

Tuning fitted(Tuning tuning, std::uint64_t room) {
  const std::size_t most = within(room / 16, 64 * kb, UINT64_MAX);
  tuning.readbuffer = std::min(tuning.readbuffer, most);
  tuning.writebuffer = std::min(tuning.writebuffer, most);
  tuning.batchrows = std::min(tuning.batchrows, std::max<std::size_t>(most / 8, 1024));
  return tuning;
}

bool mayspill(std::optional<std::uint64_t> size, std::uint64_t room) { return !size || *size * 4 > room; }

bool surespill(std::optional<std::uint64_t> size, std::uint64_t room) { return size && *size > room; }

std::uint64_t keepwhilereading(std::uint64_t room) { return room / 10 * 6; }

ReadPlan readplan(std::uint64_t keep, std::size_t batchrows) {
  return {within(batchrows, 1, 32 * kb), within(keep / 8, 64 * kb, 4 * mb), within(keep / 32, 64 * kb, mb)};
}

bool batchfits(std::uint64_t held, std::uint64_t more, std::uint64_t room) { return room > more + held / 8 + 8 * mb; }

std::uint64_t heldcost(std::uint64_t bytes, std::uint64_t rows, std::uint64_t width) {
  return bytes + rows * (48 + (width == 0 ? 0 : 4 + 4 * width));
}

std::uint64_t stepcost(std::uint64_t left, std::uint64_t right) { return 32 * (left + right); }

std::uint64_t growncost(std::uint64_t bytes) { return bytes + bytes / 8; }

bool StepRoom::fits(std::uint64_t bytes, std::uint64_t unasked) {
  if (!room_ && bytes <= unasked) return true;
  return bytes <= shareof(room());
}

bool StepRoom::workfits(std::uint64_t bytes) { return fits(bytes, shareof(roomsofar(tuning_))); }

bool StepRoom::keptfit(std::uint64_t bytes) { return fits(bytes, tuning_.memory != 0 ? 0 : smallest / 4); }

std::uint64_t StepRoom::room() {
  if (!room_) room_ = memorypolicy::room(tuning_);
  return *room_;
}

std::uint64_t openfiles() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

std::size_t readbuffer(std::uint64_t room) { return within(room / 64, 16 * kb, 256 * kb); }

std::size_t filebuffer(std::uint64_t room) { return within(room / 64, 64 * kb, mb); }

StepPlan plan(std::uint64_t room, std::uint64_t cost, std::uint64_t released, std::size_t threads,
              std::uint64_t nofile) {
  assert(threads >= 1);
  StepPlan plan;
  plan.room = room;
  plan.share = shareof(room);
  plan.chained = room / 10;
  plan.chaintables = plan.chained / 2;
  plan.filebuffer = filebuffer(room);
  plan.readbuffer = readbuffer(room);
  plan.mergebuffer = plan.readbuffer;
  plan.fanin = within(plan.share / 2 / plan.mergebuffer, 2, 512);

  // Files first: they bound the parts, the blocks and the lanes.
  const std::uint64_t usable = nofile > otherfiles ? nofile - otherfiles : 0;
  const std::size_t mostparts = within(usable / 5, 2, 48);
  plan.blocks = within(usable / 64, 2, 8);
  const auto levelsfor = [&](std::size_t parts, std::size_t lanes) -> std::uint64_t {
    const std::uint64_t fixed = 1 + 2 * parts + lanes;
    return usable > fixed ? (usable - fixed) / (lanes * 2 * plan.blocks) : 0;
  };

  // Two lanes where there are two threads and files enough for both to go
  // as deep as one would; each then takes half of what the lanes share.
  const std::uint64_t lanes = shareof(room + released);
  plan.lanes = threads > 1 && levelsfor(mostparts, 2) >= deepest ? 2 : 1;
  plan.laneshare = lanes / plan.lanes;
  // Parts, and blocks, of about half a lane's share, so that a pair of
  // them fits.
  plan.block = std::max<std::uint64_t>(plan.laneshare / 2, 1);
  plan.parts = within(cost / plan.block + (cost % plan.block != 0), 2, mostparts);
  plan.levels = static_cast<int>(std::clamp<std::uint64_t>(levelsfor(plan.parts, plan.lanes), 1, deepest));
  plan.files = 1 + 2 * plan.parts + plan.lanes * (1 + static_cast<std::uint64_t>(plan.levels) * 2 * plan.blocks);

  plan.partbuffer = within(room / 16 / (2 * plan.parts), 16 * kb, mb);
  plan.blockbuffer = within(room / 32 / (plan.lanes * 2 * plan.blocks), 16 * kb, mb);
  return plan;
}

std::uint64_t leastheld() {
  // A plan of no room at all, on many threads with files to spare, holds
  // its sizes' least in its larger phase: partitioning into the most parts,
  // or two lanes making the most blocks.
  const StepPlan least = plan(0, UINT64_MAX, 0, 2, UINT64_MAX);
  const std::uint64_t partitioning = 2 * least.parts * least.partbuffer + 2 * least.readbuffer + least.filebuffer;
  const std::uint64_t pairs =
      least.lanes * (least.filebuffer + 2 * least.blocks * least.blockbuffer + 2 * least.readbuffer) + least.filebuffer;
  return std::max(partitioning, pairs);
}

std::uint64_t chunk(std::uint64_t share, std::uint64_t tables, std::size_t chained) {
  assert(chained >= 1);
  const std::uint64_t left = share > tables ? share - tables : 0;
  return std::max<std::uint64_t>(left / chained, 4 * kb);
}

}  // namespace natjoin::memorypolicy
