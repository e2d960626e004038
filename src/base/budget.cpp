// Counting the memory a run holds, against its limit (newdelete.cpp counts
// every allocation through operator new with it).
#include "base/budget.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace natjoin::budget {

namespace {

std::atomic<std::uint64_t> heldbytes{0};
std::atomic<std::uint64_t> limitbytes{unlimited};
std::atomic<std::uint64_t (*)()> finder{nullptr};    // finds the limit, once limitbytes is passed
std::atomic<std::uint64_t> ceilingbytes{unlimited};  // and the limit it finds is at most this
std::mutex finding;                                  // held while the finder runs

// Whether `held` bytes may be held; finds the limit first where it is due.
bool allowed(std::uint64_t held) {
  if (held <= limitbytes.load(std::memory_order_relaxed)) return true;
  if (finder.load(std::memory_order_acquire) != nullptr) {
    const std::lock_guard lock(finding);
    if (std::uint64_t(*const find)() = finder.load(std::memory_order_relaxed)) {
      limitbytes.store(unlimited, std::memory_order_relaxed);  // what finding allocates is not refused
      const std::uint64_t found = std::min(find(), ceilingbytes.load(std::memory_order_relaxed));
      limitbytes.store(found, std::memory_order_relaxed);
      finder.store(nullptr, std::memory_order_release);
    }
  }
  return held <= limitbytes.load(std::memory_order_relaxed);
}

}  // namespace

void limit(std::uint64_t bytes) {
  finder.store(nullptr, std::memory_order_release);
  limitbytes.store(bytes, std::memory_order_relaxed);
}

std::uint64_t limit() { return limitbytes.load(std::memory_order_relaxed); }

void limitlater(std::uint64_t (*find)(), std::uint64_t first, std::uint64_t ceiling) {
  ceilingbytes.store(ceiling, std::memory_order_relaxed);
  limitbytes.store(std::min(first, ceiling), std::memory_order_relaxed);
  finder.store(find, std::memory_order_release);
}

void take(std::size_t bytes) {
  const std::uint64_t before = heldbytes.fetch_add(bytes, std::memory_order_relaxed);
  if (before + bytes < before || !allowed(before + bytes)) {
    heldbytes.fetch_sub(bytes, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
}

void give(std::size_t bytes) noexcept { heldbytes.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t held() { return heldbytes.load(std::memory_order_relaxed); }

namespace {

// The room below `bound`.
std::uint64_t roombelow(std::uint64_t bound) {
  if (bound == unlimited) return unlimited;
  const std::uint64_t now = heldbytes.load(std::memory_order_relaxed);
  return bound > now ? bound - now : 0;
}

}  // namespace

std::uint64_t room() {
  allowed(unlimited);  // finds the limit, if it is still to be found
  return roombelow(limitbytes.load(std::memory_order_relaxed));
}

std::uint64_t roomsofar() {
  if (finder.load(std::memory_order_acquire) != nullptr) return roombelow(ceilingbytes.load(std::memory_order_relaxed));
  return roombelow(limitbytes.load(std::memory_order_relaxed));
}

}  // namespace natjoin::budget
