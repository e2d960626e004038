// The run of natjoin-sql: command line, reading the input as natjoin reads
// it, the checks, and the export; the one place that prints its messages and
// chooses its exit statuses.
#pragma once

#include "base/tuning.h"
#include "io/sysio.h"

namespace natjoin {

// Runs natjoin-sql with its arguments through `io`: writes help or the
// version to standard output, warnings and the failure's message to standard
// error, and returns the exit status.
int runsql(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning = {});

}  // namespace natjoin
