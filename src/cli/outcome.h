// How a run of either program ended, for the report on standard error: its
// status, its warnings, and the details a message names, natjoin-sql's
// among them.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace natjoin {

// What is wrong with the arguments.
enum class Misuse { few, many, option, dialect, stdoutdir, memory, daskparts };

// How a run ended, for the report on standard error.
struct Outcome {
  Status status = Status::ok;
  std::vector<QueryWarning> querywarnings;  // about line 1, in the order of the names and steps
  std::vector<LineWarning> warnings;        // about the lines from the second on, in line order
  Misuse misuse = Misuse::few;              // fewarguments: what is wrong
  std::string word;                         // fewarguments: the unknown option or dialect, or the memory
                                            //   size that is not one; smalllimit: the limit, in MiB
  std::string detail;                       // a failure's message that its program words itself (natjoin-sql's
                                            //   refusals), in place of the status's own
  bool standardoutput = false;              // outputwrite: writing standard output failed, not the output file
  bool notdirectory = false;                // dirwrite: what stands at DIR is not a directory
  std::string tempdirectory;                // tempwrite: the directory of the temporary files
  int temperror = 0;                        // tempwrite: the system's error number (0: none known)
  bool tempinmemory = false;                // tempwrite: the directory is in memory
};

}  // namespace natjoin
