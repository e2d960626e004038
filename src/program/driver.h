// natjoin's run: its files, the order of the work, and the status each
// failure ends it with (the shell around it reads the command line and
// prints the report).
#pragma once

#include "base/tuning.h"
#include "io/sysio.h"

namespace natjoin {

// Runs natjoin with its arguments through `io`: the input and the output
// file ("-": standard input or output), and the options help and version.
// Writes the warnings and the failure's one-line message to standard error
// and returns the exit status.
int run(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning = {});

}  // namespace natjoin
