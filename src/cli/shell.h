// What natjoin and natjoin-sql share around a run: the command line (read
// as coreutils reads one), memory running out on any thread, and the report
// of how the run ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "cli/messages.h"

namespace natjoin {

// A command line as the program reads it. Options may stand anywhere among
// the operands; "--" ends them, so that every argument after it is an
// operand; "-" alone is an operand (standard input or output). An option
// that takes a value has it after "=" or as the next argument.
struct CommandLine {
  std::vector<std::string_view> operands;  // in order
  std::string_view engine;                 // natjoin-sql's --engine (or --dialect): the value given last
  bool engineset = false;                  // whether --engine was given
  std::string_view memory;                 // natjoin's --memory: the value given last
  bool memoryset = false;                  // whether --memory was given
  bool strict = false;                     // natjoin's --strict: a warning ends the run
};

// The bytes a memory size names: digits, then K, M, G or T (a power of
// 1024; either case) or nothing (bytes); nothing when it is not such a size.
std::optional<std::uint64_t> memorysize(std::string_view text);

// Runs `program` with its arguments. Reads them first: --help (or -h) and
// --version print their text and end the run, whichever comes first; an
// option the program does not know ends it with Status::fewarguments and
// the option named, and so do fewer or more operands than two, and a
// memory size (natjoin's --memory, else NATJOIN_MEMORY) that is not one.
// A memory limit below the least a run needs (the size given, ulimit -v,
// ulimit -d) ends it with Status::smalllimit. Otherwise calls work(line,
// outcome), with two operands, which records how the run ends in
// `outcome`. work() may hold the memory memorypolicy::systemlimit()
// allows, and no more than the size given; memory running out or refused
// past that ends the run with Status::nomemory and the warnings `outcome`
// still holds. A write past the file-size limit fails as any failed write
// does (SIGXFSZ is ignored). Tells how the run ended on standard error and
// returns the exit status.
int runprogram(Program program, int argc, const char* const* argv,
               const std::function<void(const CommandLine&, Outcome&)>& work);

}  // namespace natjoin
