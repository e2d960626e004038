// The readers' hand-off: claims, frontiers, and where a reader starts.
#include "io/handoff.h"

#include <algorithm>
#include <cassert>
#include <string_view>

#include "io/reader.h"

namespace natjoin {

Handoff::Handoff(std::size_t readers, std::uint64_t frontier) : readers_(readers) {
  assert(readers > 0);
  readers_[0].start = 0;
  readers_[0].frontier = frontier;
}

bool Handoff::claim(std::size_t r, std::uint64_t start) {
  assert(r > 0 && r < readers_.size() && start != none);
  const std::lock_guard lock(mutex_);
  if (readers_[r].start != none) return false;
  const Reader* owner = nullptr;  // the reader with the last start before `start`
  for (const Reader& reader : readers_) {
    if (reader.start == start) return false;
    if (reader.start < start && (owner == nullptr || reader.start > owner->start)) owner = &reader;
  }
  if (owner == nullptr || owner->ended || start <= owner->frontier) return false;
  readers_[r].start = start;
  readers_[r].frontier = start;
  return true;
}

std::uint64_t Handoff::reach(std::size_t r, std::uint64_t frontier) {
  const std::lock_guard lock(mutex_);
  readers_[r].frontier = std::max(readers_[r].frontier, frontier);
  return stopof(r);
}

std::uint64_t Handoff::end(std::size_t r) {
  const std::lock_guard lock(mutex_);
  readers_[r].ended = true;
  return stopof(r);
}

std::uint64_t Handoff::start(std::size_t r) const {
  const std::lock_guard lock(mutex_);
  return readers_[r].start;
}

std::uint64_t Handoff::stopof(std::size_t r) const {
  std::uint64_t stop = none;
  for (const Reader& reader : readers_)
    if (reader.start > readers_[r].start && reader.start < stop) stop = reader.start;
  return stop;
}

Share shareof(std::uint64_t size, std::size_t readers, std::size_t r) {
  assert(readers > 1 && r > 0 && r < readers);
  // The first reader also reads every byte for the echo: it gets half a
  // share of the lines, each other reader a whole one.
  const std::uint64_t part = size * 2 / (2 * readers - 1);
  const std::uint64_t target = part * r - part / 2;
  return {target - part * 2 / 5, target, r + 1 < readers ? target + part : size};
}

std::optional<std::uint64_t> claimnear(LineReader& scan, Handoff& handoff, std::size_t r, std::uint64_t target,
                                       std::uint64_t to) {
  std::string_view line;
  std::uint64_t start = 0;
  if (!scan.next(line)) return std::nullopt;  // the line `from` falls in
  // Header lines end with ")".
  std::uint64_t before = Handoff::none;  // the last header line before the target
  while (scan.nextending(')', line, start) && start < to) {
    if (!isheader(line)) continue;
    if (start < target) {
      before = start;
      continue;
    }
    // The first header line from the target on: it or the one before is the nearest.
    if (before != Handoff::none && target - before <= start - target && handoff.claim(r, before)) return before;
    do {
      if (isheader(line) && handoff.claim(r, start)) return start;
    } while (scan.nextending(')', line, start) && start < to);
    return std::nullopt;
  }
  if (before != Handoff::none && handoff.claim(r, before)) return before;
  return std::nullopt;
}

}  // namespace natjoin
