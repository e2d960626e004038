#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "join.h"
#include "reader.h"
#include "store.h"
#include "trace.h"
#include "writer.h"

namespace natjoin {

namespace {

struct Message {
  Status status;
  std::string_view text;
};

// The message of every failure, one line each.
constexpr std::array messages{
    Message{Status::fewarguments, "Keves parameter!\n"},
    Message{Status::inputopen, "Input file megnyitasa sikertelen!\n"},
    Message{Status::outputopen, "Output file megnyitasa sikertelen!\n"},
    Message{Status::inputappend, "Input file megnyitasa sikertelen!\n"},
    Message{Status::notable, "Nincs a lekerdezesben megnevezett tabla!\n"},
    Message{Status::samefile, "Az input es az output file ugyanaz!\n"},
    Message{Status::outputwrite, "Output file irasa sikertelen!\n"},
    Message{Status::inputread, "Input file olvasasa sikertelen!\n"},
    Message{Status::nomemory, "Nincs eleg memoria!\n"},
};

// Everything one run reads and computes.
struct Workspace {
  std::string queryline;  // the input's first line
  Store store;            // the tables read from the input
  ReaderState reader;     // the input reader's state between lines
  Join join;              // the join order, running result and work area
};

void say(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The warnings, which leave the exit status as it is; each names its line.
void warn(std::size_t lineno, Notice notice) {
  std::string line = "Figyelmeztetes: ";
  line += std::to_string(lineno);
  line += notice == Notice::orphanrow ? ". sor: adatsor tabla nelkul, nem tarolodik!\n"
                                      : ". sor: tobb ertek, mint attributum; a felesleg elhagyva!\n";
  say(line);
}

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

Status execute(const char* input, const char* output, const SysIo& io) {
  if (samefile(input, output, io)) return Status::samefile;
  if (!appendlineend(input, io)) return Status::inputappend;
  OutFile out(io);
  if (!out.open(output)) return Status::outputopen;
  Echo echo(out);  // before the reader, whose thread uses it until the reader ends
  LineReader in(io);
  if (!in.open(input)) return Status::inputopen;
  // The echo is written as the input is read, by the reader's thread; `out`
  // is this thread's again once next() has reported the end.
  in.start([&echo](std::string_view bytes) { return echo.feed(bytes); });

  Workspace w;
  std::string_view line;
  if (in.next(line)) w.queryline = line;
  if (debug_mode0) tracequery(w.queryline);
  in.next(line);  // the second line is not part of the input proper
  for (std::size_t lineno = 3; in.next(line); ++lineno) {
    const Notice notice = processline(line, w.reader, w.store);
    if (notice != Notice::none) warn(lineno, notice);
  }
  if (out.failed) return Status::outputwrite;
  if (in.failed) return Status::inputread;
  processline("\n", w.reader, w.store);

  parsequery(w.queryline, w.store, w.join);
  if (w.join.joinorder.empty()) return out.close() ? Status::notable : Status::outputwrite;
  if (debug_mode2) dumptables(w.store);
  startresult(w.store, w.join);
  if (debug_mode) traceout("Join iteraciok lepesei : \n\n");
  for (std::size_t s = 1; s < w.join.joinorder.size(); ++s) {
    joinstep(w.store, w.join, s);
    promoteresult(w.store, w.join);
  }
  writeresult(out, w.store, w.join.result);
  return out.close() ? Status::ok : Status::outputwrite;
}

}  // namespace

int run(int argc, const char* const* argv, const SysIo& io) {
  Status status = Status::fewarguments;
  if (argc >= 3) {
    try {
      status = execute(argv[1], argv[2], io);
    } catch (const std::bad_alloc&) {
      status = Status::nomemory;
    } catch (const std::length_error&) {
      status = Status::nomemory;
    }
  }
  for (const Message& m : messages)
    if (m.status == status) say(m.text);
  return static_cast<int>(status);
}

}  // namespace natjoin
