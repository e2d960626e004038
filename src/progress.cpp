// The progress line: what it says in each phase, and the thread that shows it.
#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <string_view>
#include <system_error>

namespace natjoin {

namespace {

// `done` of `total` with its percentage, as "12/40 MB (30%)"; `done` alone,
// as "12 MB", when the total is not known (an input that is not a file).
std::string share(std::uint64_t done, std::uint64_t total, std::uint64_t unit, std::string_view name) {
  if (total == 0) return std::to_string(done / unit) + std::string(name);
  const std::uint64_t percent = done >= total ? 100 : done * 100 / total;
  return std::to_string(done / unit) + "/" + std::to_string(total / unit) + std::string(name) + " (" +
         std::to_string(percent) + "%)";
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
          .append(std::to_string(done))
          .append(" sor");
    case Phase::writing:
      return std::string("natjoin: iras ").append(share(done, total, 1, " sor"));
    case Phase::starting:
      break;
  }
  return "natjoin: inditas";
}

Progress::Progress(const Meter& meter, const SysIo& io, bool terminal) : meter_(meter), io_(io) {
  if (!terminal) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {  // no thread to be had: no progress shown
  }
}

void Progress::end() {
  if (!thread_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  thread_.join();
  if (shown_) writeall(io_, STDERR_FILENO, "\r\x1b[K");
}

void Progress::run() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex_);
  for (auto wait = std::chrono::milliseconds(1000); !stop_.wait_for(lock, wait, [this] { return stopping_; });
       wait = 250ms) {
    std::string text;
    try {
      text = std::string(1, '\r').append(meter_.line()).append("\x1b[K");
    } catch (const std::bad_alloc&) {  // no memory for the line: the run says so, not this thread
      continue;
    }
    lock.unlock();
    writeall(io_, STDERR_FILENO, text);
    shown_ = true;
    lock.lock();
  }
}

}  // namespace natjoin
