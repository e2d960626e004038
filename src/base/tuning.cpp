// The machine's processor count, as this process may use it.
#include "base/tuning.h"

#include <sched.h>

#include <thread>

namespace natjoin {

std::size_t processors() {
  static const std::size_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<std::size_t>(CPU_COUNT(&set));
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? std::size_t{online} : std::size_t{1};
  }();
  return count;
}

}  // namespace natjoin
