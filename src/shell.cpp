// The shell around both programs' runs.
#include "shell.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>

#include "budget.h"
#include "memlimit.h"

namespace natjoin {

namespace {

// Writes help or the version to standard output; a failed write (a full
// device) is a failure of its own.
Outcome show(std::string_view text) {
  Outcome outcome;
  if (!say(text, stdout) || std::fflush(stdout) != 0) {
    outcome.status = Status::outputwrite;
    outcome.standardoutput = true;
  }
  return outcome;
}

}  // namespace

int runprogram(Program program, int argc, const char* const* argv, const std::function<void(Outcome&)>& work) {
  Outcome outcome;
  const std::string_view only = argc == 2 ? argv[1] : "";
  if (only == "--help" || only == "-h") {
    outcome = show(helptext(program));
  } else if (only == "--version") {
    outcome = show(versiontext(program));
  } else {
    // Memory is refused past what the system lets the run keep, rather
    // than granted and then taken back by ending the process.
    const budget::Scope scope(memorybudget, std::uint64_t{16} << 20);
    try {
      work(outcome);
    } catch (const std::bad_alloc&) {
      outcome.status = Status::nomemory;
    } catch (const std::length_error&) {
      outcome.status = Status::nomemory;
    }
  }
  report(program, outcome);
  return static_cast<int>(outcome.status);
}

}  // namespace natjoin
