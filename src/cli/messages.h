// Every text natjoin and natjoin-sql write for a person: help, version and
// usage on standard output, and on standard error the message of each
// failure, the warnings about input lines and the progress line. Only
// natjoin-sql's refusals of what an engine cannot carry are worded apart
// (sql/refusal.h), and reach the report as Outcome::detail.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/meter.h"
#include "cli/outcome.h"

namespace natjoin {

enum class Program { natjoin, natjoinsql };

// The help that --help and -h print.
std::string_view helptext(Program program);
// The line --version prints.
std::string versiontext(Program program);
// The usage line that follows a message about the arguments.
std::string_view usagetext(Program program);

// The one-line message of how a run ended; empty for success.
std::string message(const Outcome& outcome);

// A warning about an input line, or about the query line, with its line end.
std::string warningtext(const LineWarning& warning);
std::string warningtext(const QueryWarning& warning);

// The warnings `outcome` holds, as report() would tell them, taken out of it.
std::string takewarnings(Outcome& outcome);

// The progress line for what `meter` read, without its line end.
std::string progresstext(const Meter::Reading& reading);

// Writes `text` to `stream` as it stands (nothing when it is empty); returns
// false when the stream has failed.
bool say(std::string_view text, std::FILE* stream = stderr);

// Tells how a run ended, on standard error: each warning in line order (the
// query line's first, in their own order), then
// the message, then, for arguments not as they should be, the usage line,
// and where natjoin ran out of memory, where to turn instead.
void report(Program program, const Outcome& outcome);

}  // namespace natjoin
