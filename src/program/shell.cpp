// The shell around both programs' runs.
#include "program/shell.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/budget.h"
#include "base/memlimit.h"

namespace natjoin {

namespace {

// Writes help or the version to standard output; a failed write (a full
// device) is a failure of its own.
Outcome show(std::string_view text) {
  Outcome outcome;
  if (!say(text, stdout) || std::fflush(stdout) != 0) {
    outcome.status = Status::outputwrite;
    outcome.standardoutput = true;
  }
  return outcome;
}

enum class Asked { run, help, version, misuse };

// The option that `arg` names when it is --engine or --dialect, alone or
// with "=" and its value; empty when it is neither.
std::string_view engineoption(std::string_view arg) {
  for (const std::string_view name : {"--engine", "--dialect"})
    if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) return name;
  return {};
}

// Reads the arguments into `line`; says what they ask for, and for a misuse,
// what is wrong in `outcome`.
Asked readline(Program program, int argc, const char* const* argv, CommandLine& line, Outcome& outcome) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!options || arg == "-" || !arg.starts_with('-')) {
      line.operands.push_back(arg);
    } else if (arg == "--") {
      options = false;
    } else if (arg == "--help" || arg == "-h") {
      return Asked::help;
    } else if (arg == "--version") {
      return Asked::version;
    } else if (const std::string_view option = engineoption(arg); program == Program::natjoinsql && !option.empty()) {
      line.engine = arg.size() > option.size() ? arg.substr(option.size() + 1)
                    : i + 1 < argc             ? std::string_view(argv[++i])
                                               : std::string_view();
      line.engineset = true;
    } else {
      outcome.misuse = Misuse::option;
      outcome.word = arg;
      return Asked::misuse;
    }
  }
  return Asked::run;
}

}  // namespace

int runprogram(Program program, int argc, const char* const* argv,
               const std::function<void(const CommandLine&, Outcome&)>& work) {
  Outcome outcome;
  CommandLine line;
  const Asked asked = readline(program, argc, argv, line, outcome);
  if (asked == Asked::help) {
    outcome = show(helptext(program));
  } else if (asked == Asked::version) {
    outcome = show(versiontext(program));
  } else if (asked == Asked::misuse) {
    outcome.status = Status::fewarguments;
  } else if (line.operands.size() != 2) {
    outcome.status = Status::fewarguments;
    outcome.misuse = line.operands.size() < 2 ? Misuse::few : Misuse::many;
  } else {
    // Memory is refused past what the system lets the run keep, rather
    // than granted and then taken back by ending the process.
    const budget::Scope scope(memorybudget, std::uint64_t{16} << 20);
    try {
      work(line, outcome);
    } catch (const std::bad_alloc&) {
      outcome.status = Status::nomemory;
    } catch (const std::length_error&) {
      outcome.status = Status::nomemory;
    }
  }
  report(program, outcome);
  return static_cast<int>(outcome.status);
}

}  // namespace natjoin
