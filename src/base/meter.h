// The counters of how far a run has come, which the steps move and the
// progress line reads.
#pragma once

#include <atomic>
#include <cstdint>

namespace natjoin {

// The counters of a run's progress: its phase, and the work done and to do in
// it. The steps move them from any thread; a Progress reads them from its
// own. Each counter is atomic on its own, so a reading may mix two moments a
// little apart, which a display of progress does not mind.
class Meter {
 public:
  enum class Phase : int { starting, reading, joining, partitioning, joiningparts, merging, writing };

  // Begins a phase with `total` units to do (0: not known): bytes for reading,
  // rows for writing; for join step `step` of `steps`, its left rows, whose
  // share done it shows beside the rows made. A step that spills partitions
  // its operands' rows, joins its parts (their count), and merges the rows
  // they made.
  void begin(Phase phase, std::uint64_t total, std::uint32_t step = 0, std::uint32_t steps = 0) {
    done_.store(0, std::memory_order_relaxed);
    made_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    step_.store(step, std::memory_order_relaxed);
    steps_.store(steps, std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  // `units` more are done.
  void add(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  // A join step has made `rows` more rows.
  void made(std::uint64_t rows) { made_.fetch_add(rows, std::memory_order_relaxed); }
  // What the counters say.
  struct Reading {
    Phase phase;
    std::uint64_t done;
    std::uint64_t total;
    std::uint64_t made;
    std::uint32_t step;
    std::uint32_t steps;
  };
  Reading read() const {
    return {phase_.load(std::memory_order_acquire), done_.load(std::memory_order_relaxed),
            total_.load(std::memory_order_relaxed), made_.load(std::memory_order_relaxed),
            step_.load(std::memory_order_relaxed),  steps_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<Phase> phase_{Phase::starting};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> made_{0};  // rows a join step made
  std::atomic<std::uint32_t> step_{0};
  std::atomic<std::uint32_t> steps_{0};
};

}  // namespace natjoin
