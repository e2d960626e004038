// The progress line's text in each phase.
#include "meter.h"

#include <string_view>

namespace natjoin {

namespace {

// `done` of `total` in percent, at most 100.
std::string percent(std::uint64_t done, std::uint64_t total) {
  return std::to_string(done >= total ? 100 : done * 100 / total) + "%";
}

// `done` of `total` with its percentage, as "12/40 MB (30%)"; `done` alone,
// as "12 MB", when the total is not known (an input that is not a file).
std::string share(std::uint64_t done, std::uint64_t total, std::uint64_t unit, std::string_view name) {
  if (total == 0) return std::to_string(done / unit) + std::string(name);
  return std::to_string(done / unit) + "/" + std::to_string(total / unit) + std::string(name) + " (" +
         percent(done, total) + ")";
}

}  // namespace

std::string Meter::line() const {
  const Phase phase = phase_.load(std::memory_order_acquire);
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  const std::uint64_t total = total_.load(std::memory_order_relaxed);
  switch (phase) {
    case Phase::reading:
      return std::string("natjoin: olvasas ").append(share(done, total, 1 << 20, " MB"));
    case Phase::joining:
      return std::string("natjoin: illesztes ")
          .append(std::to_string(step_.load(std::memory_order_relaxed)))
          .append("/")
          .append(std::to_string(steps_.load(std::memory_order_relaxed)))
          .append(", ")
          .append(percent(done, total))
          .append(" (")
          .append(std::to_string(made_.load(std::memory_order_relaxed)))
          .append(" sor)");
    case Phase::writing:
      return std::string("natjoin: iras ").append(share(done, total, 1, " sor"));
    case Phase::starting:
      break;
  }
  return "natjoin: inditas";
}

}  // namespace natjoin
