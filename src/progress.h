// How far a long run has come, shown on a terminal: one line on standard
// error, rewritten in place a few times a second once the run has lasted a
// second, and erased when the run ends.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "io.h"

namespace natjoin {

// The counters of a run's progress: its phase, and the work done and to do in
// it. The steps move them from any thread; a Progress reads them from its
// own. Each counter is atomic on its own, so a reading may mix two moments a
// little apart, which a display of progress does not mind.
class Meter {
 public:
  enum class Phase : int { starting, reading, joining, writing };

  // Begins a phase with `total` units to do (0: not known): bytes for reading, rows for
  // writing; for join step `step` of `steps`, the rows it makes, not known
  // before.
  void begin(Phase phase, std::uint64_t total, std::uint32_t step = 0, std::uint32_t steps = 0) {
    done_.store(0, std::memory_order_relaxed);
    total_.store(total, std::memory_order_relaxed);
    step_.store(step, std::memory_order_relaxed);
    steps_.store(steps, std::memory_order_relaxed);
    phase_.store(phase, std::memory_order_release);
  }
  // `units` more are done.
  void add(std::uint64_t units) { done_.fetch_add(units, std::memory_order_relaxed); }
  // What the counters say, as the progress line shows it.
  std::string line() const;

 private:
  std::atomic<Phase> phase_{Phase::starting};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint32_t> step_{0};
  std::atomic<std::uint32_t> steps_{0};
};

// Shows a Meter on standard error while it lives, if `terminal`: a thread of
// its own waits a second, then writes the meter's line, and rewrites it in
// place four times a second. The thread only reads the meter and writes to
// standard error; end() stops it and erases the line, before the run says
// anything else there.
class Progress {
 public:
  Progress(const Meter& meter, const SysIo& io, bool terminal);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { end(); }

  // Stops showing; once it returns, standard error is the caller's again.
  void end();

 private:
  void run();

  const Meter& meter_;
  const SysIo& io_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;  // end() has been called
  bool shown_ = false;     // a line stands on the terminal; the thread's until it ends
  std::thread thread_;     // none when standard error is not a terminal
};

}  // namespace natjoin
