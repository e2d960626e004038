// The run sequence: prepare both files, read the input's tables while
// echoing it, tell the warnings, join the named tables, write the result;
// and the status that says how it ended.
#include "program/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/budget.h"
#include "base/memorypolicy.h"
#include "base/status.h"
#include "cli/interrupt.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/shell.h"
#include "engine/store.h"
#include "engine/trace.h"
#include "io/linereader.h"
#include "io/namedfiles.h"
#include "io/outfile.h"
#include "io/query.h"
#include "io/tablereader.h"
#include "io/writer.h"
#include "spill/overflow.h"
#include "spill/tempfile.h"
#include "steps/steploop.h"

namespace natjoin {

namespace {

// Records a failure of the temporary files in `temp`, with the system's
// `error` (0: not known), in `outcome`.
Status tempfailed(const TempDirectory& temp, int error, Outcome& outcome) {
  outcome.tempdirectory = temp.path();
  outcome.temperror = error;
  outcome.tempinmemory = temp.inmemory() && error == ENOMEM;
  return Status::tempwrite;
}

// Reads the tables from `in`, tells the warnings, and joins the tables the
// query line names into `out` after the echo, going on from disk past the
// memory the run has, its temporary files in `temp`; the status it ends
// with. `held`, when set, holds the echo until the warnings are known.
Status readandjoin(LineReader& in, OutFile& out, OutFile* held, const TempDirectory& temp, const Tuning& tuning,
                   bool small, bool strict, Progress& progress, Meter* meter, Outcome& outcome) {
  std::string queryline;
  Store store;
  try {
    // An input that may not fit is read by readers that keep what fits
    // and write the rest to temporary files (traces need every table
    // held). One that surely does not tries the temporary directory
    // first.
    std::optional<OverflowSink> spilling;
    const std::uint64_t room = small ? memorypolicy::smallest : memorypolicy::room(tuning);
    if (!tracing() && memorypolicy::mayspill(in.regularsize(), room)) {
      if (memorypolicy::surespill(in.regularsize(), room)) temp.probe();
      spilling.emplace(store, memorypolicy::keepwhilereading(room), temp, tuning.batchrows);
    }
    const Status read = readinput(in, tuning, queryline, store, outcome.warnings, spilling ? &*spilling : nullptr);
    if (out.failed()) return Status::outputwrite;
    if (held && held->failed()) return tempfailed(temp, 0, outcome);
    if (read != Status::ok) return read;
    outcome.querywarnings = querywarnings(queryline, store);
    // Said before the joins, which may take long: a user may stop the run;
    // with --strict, a warning stops it.
    const bool warned = !outcome.warnings.empty() || !outcome.querywarnings.empty();
    progress.above(takewarnings(outcome));
    if (strict && warned) return Status::warned;
    if (held && !held->copyto(out)) return out.failed() ? Status::outputwrite : tempfailed(temp, 0, outcome);
    const std::vector<std::int64_t> joinorder = parsequery(queryline, store);
    if (joinorder.empty()) return out.close() ? Status::notable : Status::outputwrite;
    if (debug_mode2) dumptables(store);
    HeldTables tables(store, spilling ? spilling->finish() : std::vector<Segment>{});
    ResultWriter writer(out, store);
    jointables(tables, joinorder, tuning, temp, writer, meter);
    return out.close() ? Status::ok : Status::outputwrite;
  } catch (const TempFailure& failure) {
    outcome.tempdirectory = failure.directory;
    outcome.temperror = failure.error;
    outcome.tempinmemory = failure.inmemory;
    return Status::tempwrite;
  } catch (const std::bad_alloc&) {
    if (!temp.tookmemory()) throw;
    return tempfailed(temp, ENOMEM, outcome);  // the temporary files took the memory
  }
}

Status execute(std::string_view input, std::string_view output, bool strict, const SysIo& io, const Tuning& given,
               Outcome& outcome) {
  if (samefile(input, output, io)) return Status::samefile;
  // The buffers fit the room the run has, which is found here for an input
  // that may need it: a file that fits the least room a run has
  // (memorypolicy::smallest) never pays for finding it, and its buffers fit
  // what the budget allows without looking (a limit the user set included).
  struct stat st {};
  const bool small = given.memory == 0 && identify(input, STDIN_FILENO, io, st) && S_ISREG(st.st_mode) &&
                     !memorypolicy::mayspill(static_cast<std::uint64_t>(st.st_size), memorypolicy::smallest);
  const Tuning tuning = memorypolicy::fitted(given, small ? memorypolicy::roomsofar(given) : memorypolicy::room(given));
  // Such a run has found its limit (its memory cgroup's, what the machine
  // has) before any file changes: one that leaves less than the least a run
  // needs ends it here, as a --memory too small does.
  if (!small && given.memory == 0 && budget::limit() < memorypolicy::smallest) {
    outcome.word = std::to_string(budget::limit() >> 20);
    return Status::smalllimit;
  }
  const Appended appended = input == "-" ? Appended::notwritten : appendlineend(std::string(input).c_str(), io);
  if (appended == Appended::failed) return Status::inputappend;
  // On a terminal, a long run shows how far it has come; the line is erased
  // when this function returns, before any message.
  const bool terminal = io.isatty(STDERR_FILENO) == 1;
  Meter meter;
  Progress progress(meter, io, terminal);
  OutFile out(io, tuning);
  if (!openoutput(out, output)) return Status::outputopen;
  // A run that fails, is stopped or runs out of memory leaves no output
  // that could be taken for a result; one that names no table leaves the
  // echo. A stop is watched for from here on, while the input may still be
  // waited for (a FIFO no writer has opened yet).
  InterruptGuard guard(out.descriptor(), out.regularpath());
  // With --strict, an output that cannot be emptied again (standard output,
  // a pipe, a device) gets the echo only once no warning stops the run:
  // until then it is held, in memory while it fits a buffer, then in a
  // temporary file that no name reaches.
  const TempDirectory temp = TempDirectory::chosen(io);
  std::optional<OutFile> held;
  if (strict && out.regularpath().empty()) {
    held.emplace(io, tuning);
    if (!held->openunnamed(temp.path().c_str())) return tempfailed(temp, errno, outcome);
  }
  Echo echo(held ? *held : out);
  LineReader in(io, tuning);
  if (!openinput(in, input)) return Status::inputopen;
  if (appended == Appended::notwritten) in.appendfeed();  // read as if the line end were there
  meter.begin(Meter::Phase::reading, in.regularsize().value_or(0));
  in.watch([&echo, &meter](std::string_view bytes) {
    meter.add(bytes.size());
    return echo.feed(bytes);
  });
  Status status = Status::ok;
  try {
    status = readandjoin(in, out, held ? &*held : nullptr, temp, tuning, small, strict, progress,
                         terminal ? &meter : nullptr, outcome);
  } catch (...) {
    out.discard();
    throw;
  }
  if (status == Status::ok || status == Status::notable)
    guard.release();
  else
    out.discard();
  return status;
}

}  // namespace

int run(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  return runprogram(Program::natjoin, argc, argv, [&](const CommandLine& line, Outcome& outcome) {
    assert(line.operands.size() == 2);
    outcome.status = execute(line.operands[0], line.operands[1], line.strict, io, tuning, outcome);
    outcome.standardoutput = outcome.status == Status::outputwrite && line.operands[1] == "-";
  });
}

}  // namespace natjoin
