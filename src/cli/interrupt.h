// What a signal that stops a run leaves of its output (nothing under its
// name) and of the terminal (no progress line).
#pragma once

#include <string>

namespace natjoin {

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGXCPU (a CPU time limit)
// erase the progress line, if one stands, empty the output file and remove
// its name, then end the process as the signal would have. A signal the
// process was started with ignored (nohup, a shell's background job) stays
// ignored. One lives at a time; any thread may take the signal.
class InterruptGuard {
 public:
  // Watches `fd`, open on `path`; an empty path (not a regular file) leaves
  // the output as it is.
  InterruptGuard(int fd, const std::string& path);
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  // Puts the handlers back.
  ~InterruptGuard();
  // From now on a signal leaves the output as it is (it is complete).
  void release();

 private:
  bool armed_ = false;
};

// Tells the handlers whether a progress line stands on standard error now.
// Any thread may call it.
void lineshown(bool shown);

}  // namespace natjoin
