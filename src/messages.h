// The texts natjoin's programs write to standard error: the message of each
// failure status, and the warnings about input lines.
#pragma once

#include <string>
#include <string_view>

#include "status.h"
#include "tablereader.h"

namespace natjoin {

// The one-line message of a failure; empty for ok.
std::string_view message(Status status);

// A warning about an input line, with its line end.
std::string warningtext(const LineWarning& warning);

}  // namespace natjoin
