// The run sequence: prepare both files, read the input's tables while
// echoing it, tell the warnings, join the named tables, write the result;
// and the status that says how it ended.
#include "program/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "engine/join.h"
#include "engine/store.h"
#include "engine/trace.h"
#include "io/linereader.h"
#include "io/outfile.h"
#include "io/query.h"
#include "io/tablereader.h"
#include "io/writer.h"
#include "program/interrupt.h"
#include "program/messages.h"
#include "program/progress.h"
#include "program/shell.h"
#include "spill/overflow.h"
#include "spill/spilljoin.h"
#include "spill/tempfile.h"

namespace natjoin {

namespace {

// The file an operand names: standard input or output for "-", else the
// path. Sets `st` and returns true when it can be told.
bool identify(std::string_view operand, int standard, const SysIo& io, struct stat& st) {
  if (operand == "-") return io.fstat(standard, &st) == 0 && S_ISREG(st.st_mode);
  return io.stat(std::string(operand).c_str(), &st) == 0;
}

// True when input and output are one file (through links, or standard
// input and output redirected to it too).
bool samefile(std::string_view input, std::string_view output, const SysIo& io) {
  struct stat in {};
  struct stat out {};
  return identify(input, STDIN_FILENO, io, in) && identify(output, STDOUT_FILENO, io, out) && in.st_dev == out.st_dev &&
         in.st_ino == out.st_ino;
}

enum class Appended { done, notwritten, failed };  // notwritten: to be read as if it were

// Appends one line end to the file. A file that is missing is not made: the
// run fails here, before the output is touched (arguments given in the wrong
// order would otherwise create the one and truncate the other). A file that
// is not a regular one (a pipe, a FIFO, a terminal) is not written to: it has
// no end to append to, and writing could block or go ahead of its data. Nor
// is one that may be read but not written (its mode, or a read-only file
// system): either is read as if the line end were there.
Appended appendlineend(const char* path, const SysIo& io) {
  struct stat st {};
  if (io.stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Appended::notwritten;
  // Should it have become a FIFO since, opening does not wait for a reader.
  const int fd = io.open(path, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) {
    if (errno == ENXIO) return Appended::notwritten;
    if (errno != EACCES && errno != EPERM && errno != EROFS) return Appended::failed;
    const int readable = io.open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
    if (readable < 0) return Appended::failed;
    io.close(readable);
    return Appended::notwritten;
  }
  const bool regular = io.fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) {
    io.close(fd);
    return Appended::notwritten;
  }
  const bool written = writeall(io, fd, "\n");
  const bool closed = io.close(fd) == 0;
  return written && closed ? Appended::done : Appended::failed;
}

// Joins the tables of `joinorder`, all held in `store`, into `writer`,
// telling `meter` how far each step has come when it is given. The last
// step's rows are written as they are made, unless the traces show the
// result (they need it whole).
void joinheld(const Store& store, std::vector<std::int64_t> joinorder, const Tuning& tuning, ResultWriter& writer,
              OutFile& out, Meter* meter) {
  Join join;
  join.meter = meter;
  join.joinorder = std::move(joinorder);
  startresult(store, join);
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  const auto steps = static_cast<std::uint32_t>(join.joinorder.size() - 1);
  for (std::size_t s = 1; s < join.joinorder.size(); ++s) {
    if (meter) meter->begin(Meter::Phase::joining, join.result.count(), static_cast<std::uint32_t>(s), steps);
    if (s == steps && !debug_mode) {
      joinstep(store, join, s, tuning, &writer);
      writer.end();
      return;
    }
    joinstep(store, join, s, tuning);
    promoteresult(store, join);
  }
  if (meter) meter->begin(Meter::Phase::writing, join.result.count());
  writeresult(out, store, join.result, meter);
}

// The result of a join that spills, written as its rows come.
class SpilledResult final : public ResultSink {
 public:
  explicit SpilledResult(OutFile& out) : out_(out) {}
  void head(const std::vector<Attribute>& attrs) override {
    std::vector<std::string_view> declarations;
    for (const Attribute& a : attrs) declarations.push_back(a.declaration);
    out_.put(headline(declarations));
  }
  void row(std::string_view cells) override {
    out_.put(cells);
    out_.unput();  // the comma after the last value
    out_.put('\n');
  }
  void end() override { out_.put('\n'); }

 private:
  OutFile& out_;
};

// Whether any trace is on: traces need every table held.
bool tracing() { return debug_mode || debug_mode0 || debug_mode2; }

// Joins the tables the query line names and writes the result after the
// echo. Tables wholly held are joined in memory, unless that runs out of
// memory before the result's first row is written; otherwise the join
// spills, to temporary files, what it cannot hold.
Status joinandwrite(std::string_view queryline, Store& store, std::vector<Segment> overflow, const Tuning& tuning,
                    const TempDirectory& temp, OutFile& out, Meter* meter) {
  std::vector<std::int64_t> joinorder = parsequery(queryline, store);
  if (joinorder.empty()) return out.close() ? Status::notable : Status::outputwrite;
  if (debug_mode2) dumptables(store);
  const bool spilled = std::any_of(overflow.begin(), overflow.end(), [](const Segment& s) { return s.rows > 0; });
  if (!spilled) {
    ResultWriter writer(out, store);
    try {
      joinheld(store, joinorder, tuning, writer, out, meter);
      return out.close() ? Status::ok : Status::outputwrite;
    } catch (const std::bad_alloc&) {
      if (writer.started() || tracing()) throw;
    }
  }
  overflow.resize(store.tables.size());
  HeldTables tables{store, std::move(overflow)};
  SpilledResult result(out);
  spilljoin(tables, joinorder, tuning, temp, result, meter);
  return out.close() ? Status::ok : Status::outputwrite;
}

Status readandjoin(LineReader& in, OutFile& out, const SysIo& io, const Tuning& tuning, bool small, bool strict,
                   Progress& progress, Meter* meter, Outcome& outcome);

Status execute(std::string_view input, std::string_view output, bool strict, const SysIo& io, const Tuning& given,
               Outcome& outcome) {
  if (samefile(input, output, io)) return Status::samefile;
  // The buffers fit the room the run has, which is found here for an input
  // that may need it: a file that fits the least room a run has
  // (memorypolicy::smallest) never pays for finding it.
  struct stat st {};
  const bool small = given.memory == 0 && identify(input, STDIN_FILENO, io, st) && S_ISREG(st.st_mode) &&
                     !memorypolicy::mayspill(static_cast<std::uint64_t>(st.st_size), memorypolicy::smallest);
  const Tuning tuning = small ? given : memorypolicy::fitted(given, memorypolicy::room(given));
  const std::string inpath(input);
  const bool fromstdin = input == "-";
  const Appended appended = fromstdin ? Appended::notwritten : appendlineend(inpath.c_str(), io);
  if (appended == Appended::failed) return Status::inputappend;
  // On a terminal, a long run shows how far it has come; the line is erased
  // when this function returns, before any message.
  const bool terminal = io.isatty(STDERR_FILENO) == 1;
  Meter meter;
  Progress progress(meter, io, terminal);
  OutFile out(io, tuning);
  if (output == "-") {
    out.adopt(STDOUT_FILENO);
  } else if (!out.open(std::string(output).c_str())) {
    return Status::outputopen;
  }
  Echo echo(out);
  LineReader in(io, tuning);
  if (fromstdin) {
    in.adopt(STDIN_FILENO);
  } else if (!in.open(inpath.c_str())) {
    return Status::inputopen;
  }
  if (appended == Appended::notwritten) in.appendfeed();  // read as if the line end were there
  meter.begin(Meter::Phase::reading, in.regularsize().value_or(0));
  in.watch([&echo, &meter](std::string_view bytes) {
    meter.add(bytes.size());
    return echo.feed(bytes);
  });
  // A run that fails, is stopped or runs out of memory leaves no output
  // that could be taken for a result; one that names no table leaves the
  // echo.
  InterruptGuard guard(out.descriptor(), out.regularpath());
  Status status = Status::ok;
  try {
    status = readandjoin(in, out, io, tuning, small, strict, progress, terminal ? &meter : nullptr, outcome);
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

// Reads the tables from `in` and joins them into `out`, going on from disk
// past the memory the run has; the status it ends with.
Status readandjoin(LineReader& in, OutFile& out, const SysIo& io, const Tuning& tuning, bool small, bool strict,
                   Progress& progress, Meter* meter, Outcome& outcome) {
  std::string queryline;
  Store store;
  const TempDirectory temp = TempDirectory::chosen(io);
  try {
    // An input that may not fit is read by one reader, which keeps what
    // fits and writes the rest to a temporary file (traces need every
    // table held). One that surely does not tries the temporary directory
    // first.
    std::optional<OverflowSink> spilling;
    const std::uint64_t room = small ? memorypolicy::smallest : memorypolicy::room(tuning);
    if (!tracing() && memorypolicy::mayspill(in.regularsize(), room)) {
      if (memorypolicy::surespill(in.regularsize(), room)) temp.probe();
      spilling.emplace(store, memorypolicy::keepwhilereading(room), temp, tuning.batchrows);
    }
    const Status read = readinput(in, tuning, queryline, store, outcome.warnings, spilling ? &*spilling : nullptr);
    if (out.failed()) return Status::outputwrite;
    if (read != Status::ok) return read;
    outcome.querywarnings = querywarnings(queryline, store);
    // Said before the joins, which may take long: a user may stop the run;
    // with --strict, a warning stops it.
    const bool warned = !outcome.warnings.empty() || !outcome.querywarnings.empty();
    progress.above(takewarnings(outcome));
    if (strict && warned) return Status::warned;
    std::vector<Segment> overflow = spilling ? spilling->finish() : std::vector<Segment>{};
    return joinandwrite(queryline, store, std::move(overflow), tuning, temp, out, meter);
  } catch (const TempFailure& failure) {
    outcome.tempdirectory = failure.directory;
    outcome.temperror = failure.error;
    outcome.tempinmemory = failure.inmemory;
    return Status::tempwrite;
  } catch (const std::bad_alloc&) {
    if (!temp.tookmemory()) throw;
    // The temporary files took the memory.
    outcome.tempdirectory = temp.path();
    outcome.temperror = ENOMEM;
    outcome.tempinmemory = true;
    return Status::tempwrite;
  }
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
