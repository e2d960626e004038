// The texts natjoin's programs write to standard error: the message of each
// failure status, and the warnings about input lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"
#include "tablereader.h"

namespace natjoin {

// The one-line message of a failure; empty for ok.
std::string_view message(Status status);

// A warning about an input line, with its line end.
std::string warningtext(const LineWarning& warning);

// Writes `text` to `stream` as it stands; nothing when it is empty.
void say(std::string_view text, std::FILE* stream = stderr);

// Tells how a run ended, on standard error: each warning in line order, then
// `message` (nothing when it is empty).
void report(const std::vector<LineWarning>& warnings, std::string_view message);

}  // namespace natjoin
