// The run driver: command line, files, the order of the work, and the one
// place that prints messages and chooses exit statuses.
#pragma once

#include "io.h"
#include "tuning.h"

namespace natjoin {

// Runs natjoin on argv[1] (input) and argv[2] (output) through `io`, writes
// the warnings and the failure's one-line message to standard error, and
// returns the exit status. Further arguments are ignored.
int run(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning = {});

}  // namespace natjoin
