// The exit statuses of a run: 0 for success, and one of its own for each
// failure.
#pragma once

namespace natjoin {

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

}  // namespace natjoin
