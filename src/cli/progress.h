// How far a long run has come, shown on a terminal: one line on standard
// error, rewritten in place a few times a second once the run has lasted a
// second, and erased when the run ends.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/meter.h"
#include "io/sysio.h"

namespace natjoin {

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

  // Writes `text` to standard error now, above the line if one stands
  // there (which is then shown again).
  void above(std::string_view text);
  // Stops showing; once it returns, standard error is the caller's again.
  void end();

 private:
  void run();

  const Meter& meter_;
  const SysIo& io_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;  // end() has been called
  bool shown_ = false;     // a line stands on the terminal; guarded by mutex_
  std::thread thread_;     // none when standard error is not a terminal
};

}  // namespace natjoin
