// The run sequence: check the arguments, prepare both files, read the input's
// tables while echoing it, join the named tables, write the result; then say
// what went wrong, if anything, and return its status.
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "join.h"
#include "messages.h"
#include "query.h"
#include "status.h"
#include "store.h"
#include "tablereader.h"
#include "trace.h"
#include "writer.h"

namespace natjoin {

namespace {

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// True when both paths exist and name one file (through links too).
bool samefile(const char* input, const char* output, const SysIo& io) {
  struct stat in {};
  struct stat out {};
  return io.stat(input, &in) == 0 && io.stat(output, &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Appends one line end to the file, creating it when missing.
bool appendlineend(const char* path, const SysIo& io) {
  const int fd = io.open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = writeall(io, fd, "\n");
  const bool closed = io.close(fd) == 0;
  return written && closed;
}

// Joins the tables the query line names and writes the result after the echo.
Status joinandwrite(std::string_view queryline, const Store& store, const Tuning& tuning, OutFile& out) {
  Join join;
  join.joinorder = parsequery(queryline, store);
  if (join.joinorder.empty()) return out.close() ? Status::notable : Status::outputwrite;
  if (debug_mode2) dumptables(store);
  startresult(store, join);
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  for (std::size_t s = 1; s < join.joinorder.size(); ++s) {
    joinstep(store, join, s, tuning);
    promoteresult(store, join);
  }
  writeresult(out, store, join.result);
  return out.close() ? Status::ok : Status::outputwrite;
}

Status execute(const char* input, const char* output, const SysIo& io, const Tuning& tuning,
               std::vector<LineWarning>& warnings) {
  if (samefile(input, output, io)) return Status::samefile;
  if (!appendlineend(input, io)) return Status::inputappend;
  OutFile out(io, tuning);
  if (!out.open(output)) return Status::outputopen;
  Echo echo(out);
  LineReader in(io, tuning);
  if (!in.open(input)) return Status::inputopen;
  in.watch([&echo](std::string_view bytes) { return echo.feed(bytes); });

  std::string queryline;
  Store store;
  const Status read = readinput(in, tuning, queryline, store, warnings);
  if (out.failed()) return Status::outputwrite;
  if (read != Status::ok) return read;
  return joinandwrite(queryline, store, tuning, out);
}

}  // namespace

int run(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  Status status = Status::fewarguments;
  std::vector<LineWarning> warnings;
  if (argc >= 3) {
    try {
      status = execute(argv[1], argv[2], io, tuning, warnings);
    } catch (const std::bad_alloc&) {
      status = Status::nomemory;
    } catch (const std::length_error&) {
      status = Status::nomemory;
    }
  }
  for (const LineWarning& w : warnings) say(warningtext(w));
  say(message(status));
  return static_cast<int>(status);
}

}  // namespace natjoin
