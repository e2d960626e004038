// Running one piece of work on several threads at once.
#pragma once

#include <cassert>
#include <cstddef>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

namespace natjoin {

// Runs work(0) .. work(parts - 1), all but the last on threads of their own
// and the last on the caller's, and returns once all have ended; rethrows
// the first exception any of them threw. Where no thread is to be had, the
// caller runs that part itself. Each part owns what it writes; what they
// share they only read.
template <class Work>
void inparallel(std::size_t parts, const Work& work) {
  assert(parts >= 1);
  std::vector<std::future<void>> others;
  for (std::size_t p = 0; p + 1 < parts; ++p) {
    try {
      others.push_back(std::async(std::launch::async, [&work, p] { work(p); }));
    } catch (const std::system_error&) {
      work(p);
    }
  }
  std::exception_ptr failure;
  try {
    work(parts - 1);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::future<void>& other : others) {
    try {
      other.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace natjoin
