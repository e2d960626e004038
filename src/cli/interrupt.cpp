// The signal handler that removes an unfinished output, and its state: what
// a handler may touch, set before it is installed.
#include "cli/interrupt.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>

namespace natjoin {

namespace {

constexpr std::array stopping{SIGINT, SIGTERM, SIGHUP, SIGXCPU};

volatile sig_atomic_t watchedfd = -1;  // -1: a signal leaves the output alone
std::atomic<bool> showing{false};      // a progress line stands on standard error
char watchedpath[PATH_MAX];
struct sigaction before[stopping.size()];  // the handlers put back
bool installed[stopping.size()];

extern "C" void onstop(int signal) {
  // Async-signal-safe calls only.
  if (showing.load(std::memory_order_relaxed)) (void)!::write(STDERR_FILENO, "\r\x1b[K", 4);
  const int fd = watchedfd;
  if (fd >= 0) {
    (void)::ftruncate(fd, 0);
    ::unlink(watchedpath);
  }
  // SA_RESETHAND made the signal's action the default again; it is blocked
  // while this handler runs, and ends the process once it returns.
  ::raise(signal);
}

}  // namespace

void lineshown(bool shown) { showing.store(shown, std::memory_order_relaxed); }

InterruptGuard::InterruptGuard(int fd, const std::string& path) {
  watchedfd = -1;
  if (fd >= 0 && !path.empty() && path.size() < sizeof watchedpath) {
    std::memcpy(watchedpath, path.c_str(), path.size() + 1);
    watchedfd = fd;
  }
  struct sigaction action {};
  action.sa_handler = onstop;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (std::size_t s = 0; s < stopping.size(); ++s) {
    installed[s] = false;
    if (::sigaction(stopping[s], nullptr, &before[s]) != 0 || before[s].sa_handler == SIG_IGN) continue;
    installed[s] = ::sigaction(stopping[s], &action, nullptr) == 0;
  }
  armed_ = true;
}

void InterruptGuard::release() { watchedfd = -1; }

InterruptGuard::~InterruptGuard() {
  if (!armed_) return;
  watchedfd = -1;
  for (std::size_t s = 0; s < stopping.size(); ++s)
    if (installed[s]) ::sigaction(stopping[s], &before[s], nullptr);
}

}  // namespace natjoin
