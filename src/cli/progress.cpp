// The thread that shows the progress line on a terminal.
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <new>
#include <system_error>

#include "cli/interrupt.h"
#include "cli/messages.h"

namespace natjoin {

Progress::Progress(const Meter& meter, const SysIo& io, bool terminal) : meter_(meter), io_(io) {
  if (!terminal) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {  // no thread to be had: no progress shown
  }
}

void Progress::above(std::string_view text) {
  if (text.empty()) return;
  const std::lock_guard lock(mutex_);
  if (shown_) writeall(io_, STDERR_FILENO, "\r\x1b[K");
  shown_ = false;
  lineshown(false);
  writeall(io_, STDERR_FILENO, text);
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
  shown_ = false;
  lineshown(false);
}

void Progress::run() {
  using namespace std::chrono_literals;
  std::unique_lock lock(mutex_);
  for (auto wait = std::chrono::milliseconds(1000); !stop_.wait_for(lock, wait, [this] { return stopping_; });
       wait = 250ms) {
    std::string text;
    try {
      text = std::string(1, '\r').append(progresstext(meter_.read())).append("\x1b[K");
    } catch (const std::bad_alloc&) {  // no memory for the line: the run says so, not this thread
      continue;
    }
    lineshown(true);
    writeall(io_, STDERR_FILENO, text);
    shown_ = true;
  }
}

}  // namespace natjoin
