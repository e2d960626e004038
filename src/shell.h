// What natjoin and natjoin-sql share around a run: the options that stand
// alone (--help, -h, --version), memory running out on any thread, and the
// report of how the run ended.
#pragma once

#include <functional>

#include "messages.h"
#include "status.h"

namespace natjoin {

// Runs `program` with its arguments: prints its help or version when that
// is the one argument, and otherwise calls work(outcome), which records how
// the run ends in `outcome` (its warnings as they come). work() may hold
// the memory memorybudget() allows; memory running out or refused past that
// ends the run with Status::nomemory and the warnings so far.
// Tells how the run ended on standard error and returns the exit status.
int runprogram(Program program, int argc, const char* const* argv, const std::function<void(Outcome&)>& work);

}  // namespace natjoin
