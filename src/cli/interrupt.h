// What a signal that stops a run leaves of its output: nothing under its
// name.
#pragma once

#include <string>

namespace natjoin {

// While it lives, SIGINT, SIGTERM and SIGHUP empty the output file and remove
// its name, then end the process as the signal would have. A signal the
// process was started with ignored (nohup, a shell's background job) stays
// ignored. One lives at a time; any thread may take the signal.
class InterruptGuard {
 public:
  // Watches `fd`, open on `path`; an empty path (not a regular file) watches
  // nothing.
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

}  // namespace natjoin
