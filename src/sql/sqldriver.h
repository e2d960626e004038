// The run of natjoin-sql: its files, reading the input as natjoin reads it,
// the checks, the export, and the status each failure ends it with (the
// shell around it reads the command line and prints the report).
#pragma once

#include "base/tuning.h"
#include "io/sysio.h"

namespace natjoin {

// Runs natjoin-sql with its arguments through `io`: writes help or the
// version to standard output, warnings and the failure's message to standard
// error, and returns the exit status.
int runsql(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning = {});

}  // namespace natjoin
