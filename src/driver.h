// The run driver: command line, files, the order of the work, and the one
// place that prints messages and chooses exit statuses.
#pragma once

#include <cstdint>

#include "io.h"

// Inputs of this many bytes or more are read by two threads; fuzz builds set
// it to 1, so that small inputs take that path too.
#ifndef NATJOIN_SPLIT_FROM
#define NATJOIN_SPLIT_FROM (std::uint64_t{4} << 20)
#endif

namespace natjoin {

// Exit statuses; each failure has its own.
enum class Status : int {
  ok = 0,
  fewarguments = 1,  // fewer than two file names
  inputopen = 2,     // input cannot be opened for reading
  outputopen = 3,    // output cannot be opened for writing
  inputappend = 4,   // the line end cannot be appended to the input
  notable = 5,       // the query line names no declared table
  samefile = 6,      // input and output are one file
  outputwrite = 7,   // writing the output failed
  inputread = 8,     // reading the input failed
  nomemory = 9,      // memory ran out
};

// Runs natjoin on argv[1] (input) and argv[2] (output) through `io`, writes
// the failure's one-line message to standard error and returns the exit
// status. Further arguments are ignored. Inputs of `splitfrom` bytes or more
// are read by two threads.
int run(int argc, const char* const* argv, const SysIo& io, std::uint64_t splitfrom = NATJOIN_SPLIT_FROM);

}  // namespace natjoin
