// The shell around both programs' runs.
#include "cli/shell.h"

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <stdexcept>
#include <string_view>

#include "base/budget.h"
#include "base/memlimit.h"
#include "base/memorypolicy.h"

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

// The option of `names` that `arg` names, alone or with "=" and its value;
// empty when it is none of them.
std::string_view optionof(std::string_view arg, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names)
    if (arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')) return name;
  return {};
}

// The value of `option`, which `argv[i]` names: after its "=", or the next
// argument (which is then passed over).
std::string_view valueof(std::string_view option, int& i, int argc, const char* const* argv) {
  const std::string_view arg = argv[i];
  if (arg.size() > option.size()) return arg.substr(option.size() + 1);
  return i + 1 < argc ? std::string_view(argv[++i]) : std::string_view();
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
    } else if (const std::string_view engine = optionof(arg, {"--engine", "--dialect"});
               program == Program::natjoinsql && !engine.empty()) {
      line.engine = valueof(engine, i, argc, argv);
      line.engineset = true;
    } else if (const std::string_view memory = optionof(arg, {"--memory"});
               program == Program::natjoin && !memory.empty()) {
      line.memory = valueof(memory, i, argc, argv);
      line.memoryset = true;
    } else if (arg == "--strict" && program == Program::natjoin) {
      line.strict = true;
    } else {
      outcome.misuse = Misuse::option;
      outcome.word = arg;
      return Asked::misuse;
    }
  }
  return Asked::run;
}

// The memory limit the command line or the environment asks for (--memory
// before NATJOIN_MEMORY): UINT64_MAX where neither does; nothing, with
// `outcome` saying why, where its size is not one.
std::optional<std::uint64_t> askedmemory(Program program, const CommandLine& line, Outcome& outcome) {
  std::string_view text;
  if (line.memoryset) {
    text = line.memory;
  } else if (const char* set = std::getenv("NATJOIN_MEMORY"); program == Program::natjoin && set && *set) {
    text = set;
  } else {
    return UINT64_MAX;
  }
  const std::optional<std::uint64_t> bytes = memorysize(text);
  if (!bytes) {
    outcome.status = Status::fewarguments;
    outcome.misuse = Misuse::memory;
    outcome.word = text;
  }
  return bytes;
}

}  // namespace

std::optional<std::uint64_t> memorysize(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  if (unit.empty()) return value;
  if (unit.size() != 1) return std::nullopt;
  const std::size_t power = std::string_view("kmgt").find(static_cast<char>(unit[0] | 0x20));
  if (power == std::string_view::npos) return std::nullopt;
  const unsigned shift = 10 * static_cast<unsigned>(power + 1);
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

int runprogram(Program program, int argc, const char* const* argv,
               const std::function<void(const CommandLine&, Outcome&)>& work) {
  // A file-size limit (ulimit -f) makes a write fail with EFBIG, as a full
  // disk does, rather than end the process with a file cut short.
  ::signal(SIGXFSZ, SIG_IGN);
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
  } else if (const std::optional<std::uint64_t> asked = askedmemory(program, line, outcome)) {
    // Memory is refused past what the system lets the run keep, rather
    // than granted and then taken back by ending the process. The limits
    // that cost nothing to find are found first, so that one too small
    // changes no file.
    const std::uint64_t set = memorypolicy::setlimit(*asked);
    if (set < memorypolicy::smallest) {
      outcome.status = Status::smalllimit;
      outcome.word = std::to_string(set >> 20);
    } else {
      onearenaunderlimit();
      const budget::Scope scope(memorypolicy::systemlimit, memorypolicy::findlimitfrom, *asked);
      try {
        work(line, outcome);
      } catch (const std::bad_alloc&) {
        outcome.status = Status::nomemory;
      } catch (const std::length_error&) {
        outcome.status = Status::nomemory;
      }
    }
  }
  report(program, outcome);
  return static_cast<int>(outcome.status);
}

}  // namespace natjoin
