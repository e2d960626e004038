// How a run ends: its exit status, and the warnings about its input lines
// and its query that the report of it tells.
#pragma once

#include <cstdint>
#include <string>

namespace natjoin {

enum class Status : int {
  ok = 0,
  fewarguments = 1,  // the arguments are not as the usage line says
  inputopen = 2,     // input cannot be opened for reading
  outputopen = 3,    // output cannot be opened for writing
  inputappend = 4,   // the line end cannot be appended to the input
  notable = 5,       // the query line names no declared table
  samefile = 6,      // input and output are one file
  outputwrite = 7,   // writing the output failed
  inputread = 8,     // reading the input failed
  nomemory = 9,      // memory ran out
  tempwrite = 13,    // a temporary file could not be made or written
  smalllimit = 14,   // the memory limit is below what a run needs at all
  warned = 15,       // with --strict: the input or the query drew a warning
  // natjoin-sql's own:
  dirnotempty = 10,  // the output directory exists and holds files
  dirwrite = 11,     // the output directory or a file in it cannot be made
  unfit = 12,        // something the engine cannot carry (the message in Outcome::detail)
};

// What became of an input line that could not be stored as written, or that
// is not what it looks like.
enum class Warning {
  none,
  orphanrow,      // a data line before any header: stored nowhere
  droppedvalues,  // a data line with more non-empty values than attributes: extras dropped
  secondheader,   // the second line, which is never read, has the shape of a header
  commaheader,    // a header whose table name holds a comma (likely a data line ending in ")"): no query names it
  rowheader,      // a header right after a data line of another table, no empty line between, that the query
                  //   does not name (likely a data line ending in ")")
};

// A warning and the input line it is about, counted from 1.
struct LineWarning {
  std::uint64_t line;
  Warning warning;
  std::string table = {};     // commaheader, rowheader: the table the line declares
  std::string previous = {};  // commaheader, rowheader: the table declared before it, whose rows it ends
                              //   (none: empty)

  bool operator==(const LineWarning&) const = default;
};

// What the query line asks for that is likely not what was meant.
struct QueryWarning {
  enum class Kind {
    unknownname,   // a name that matches no table
    typedproduct,  // a step forms a product though its operands share an attribute name, with other types
  };
  Kind kind;
  std::string name;         // unknownname: the name; typedproduct: the left operand's declaration of the name
  std::string other;        // unknownname: the name of a table it would match with the blanks of both
                            // removed (none: empty); typedproduct: the right operand's declaration
  std::uint64_t step = 0;   // typedproduct: the step, counted from 1
  std::uint64_t steps = 0;  // typedproduct: the number of steps

  bool operator==(const QueryWarning&) const = default;
};

}  // namespace natjoin
