// The run sequence: prepare both files, read the input's tables while
// echoing it, tell the warnings, join the named tables, write the result;
// and the status that says how it ended.
#include "program/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "engine/join.h"
#include "engine/store.h"
#include "engine/trace.h"
#include "io/linereader.h"
#include "io/outfile.h"
#include "io/query.h"
#include "io/tablereader.h"
#include "io/writer.h"
#include "program/messages.h"
#include "program/progress.h"
#include "program/shell.h"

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

// Joins the tables the query line names and writes the result after the
// echo, telling `meter` how far each step has come when it is given. The
// last step's rows are written as they are made, unless the traces show
// the result (they need it whole).
Status joinandwrite(std::string_view queryline, const Store& store, const Tuning& tuning, OutFile& out, Meter* meter) {
  Join join;
  join.meter = meter;
  join.joinorder = parsequery(queryline, store);
  if (join.joinorder.empty()) return out.close() ? Status::notable : Status::outputwrite;
  if (debug_mode2) dumptables(store);
  startresult(store, join);
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  const auto steps = static_cast<std::uint32_t>(join.joinorder.size() - 1);
  ResultWriter writer(out, store);  // the step's meter counts the rows it makes
  for (std::size_t s = 1; s < join.joinorder.size(); ++s) {
    if (meter) meter->begin(Meter::Phase::joining, join.result.count(), static_cast<std::uint32_t>(s), steps);
    if (s == steps && !debug_mode) {
      joinstep(store, join, s, tuning, &writer);
      writer.end();
      return out.close() ? Status::ok : Status::outputwrite;
    }
    joinstep(store, join, s, tuning);
    promoteresult(store, join);
  }
  if (meter) meter->begin(Meter::Phase::writing, join.result.count());
  writeresult(out, store, join.result, meter);
  return out.close() ? Status::ok : Status::outputwrite;
}

Status execute(std::string_view input, std::string_view output, const SysIo& io, const Tuning& tuning,
               Outcome& outcome) {
  if (samefile(input, output, io)) return Status::samefile;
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

  std::string queryline;
  Store store;
  const Status read = readinput(in, tuning, queryline, store, outcome.warnings);
  if (out.failed()) return Status::outputwrite;
  if (read != Status::ok) return read;
  outcome.querywarnings = querywarnings(queryline, store);
  // Said before the joins, which may take long: a user may stop the run.
  progress.above(takewarnings(outcome));
  return joinandwrite(queryline, store, tuning, out, terminal ? &meter : nullptr);
}

}  // namespace

int run(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  return runprogram(Program::natjoin, argc, argv, [&](const CommandLine& line, Outcome& outcome) {
    assert(line.operands.size() == 2);
    outcome.status = execute(line.operands[0], line.operands[1], io, tuning, outcome);
    outcome.standardoutput = outcome.status == Status::outputwrite && line.operands[1] == "-";
  });
}

}  // namespace natjoin
