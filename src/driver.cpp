#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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

// Where the main thread and the second reader meet. The second reader may
// claim the lines from an offset on only past `reached`, the end of what the
// main thread has read; the main thread tells how far it has read, and
// learns of a claim, each time it reads on, so it learns of a claim before
// it reaches the claimed lines.
struct Meeting {
  std::mutex mutex;
  std::uint64_t reached = 0;        // the end of the bytes the main thread has read
  std::uint64_t from = UINT64_MAX;  // where the second reader's lines begin; none claimed yet
  bool closed = false;              // no claim may be made any more
};

// What the second reader read: the tables declared from its first line on,
// as the main thread would have read them.
struct Tail {
  Store store;
  ReaderState reader;
  std::vector<std::pair<std::size_t, Notice>> notices;  // by line, counted from its first: what became of it
  bool failed = false;                                  // a read failed
  std::exception_ptr error;                             // what it threw, once it had claimed its lines
};

// The second reader: finds the header line that starts nearest `target`
// among those that start in [from, to), claims the lines from there on and
// reads them into `tail`, from descriptors of its own. A header line starts
// a table whatever came before it, so these lines make the same tables
// wherever they are read. It claims nothing when there is no such line or
// the main thread has read past it.
void readtail(const char* path, const SysIo& io, std::uint64_t from, std::uint64_t target, std::uint64_t to,
              Meeting& meeting, Tail& tail) {
  bool claimed = false;
  try {
    std::uint64_t at = UINT64_MAX;  // where the lines to claim begin
    std::string_view line;
    LineReader scan(io);
    if (!scan.open(path) || !scan.seek(from) || !scan.next(line)) return;  // the line `from` falls in
    // Header lines end with ")".
    for (std::uint64_t start = 0; scan.nextending(')', line, start) && start < to;) {
      if (!isheader(line)) continue;
      if (start >= target) {
        if (at == UINT64_MAX || start - target < target - at) at = start;
        break;
      }
      at = start;
    }
    LineReader in(io);
    if (at == UINT64_MAX || !in.open(path) || !in.seek(at)) return;
    {
      const std::lock_guard lock(meeting.mutex);
      if (meeting.closed || at <= meeting.reached) return;
      meeting.from = at;
      claimed = true;
    }
    for (std::size_t index = 0; in.next(line); ++index) {
      const Notice notice = processline(line, tail.reader, tail.store);
      if (notice != Notice::none) tail.notices.emplace_back(index, notice);
    }
    tail.failed = in.failed;
    processline("\n", tail.reader, tail.store);
  } catch (...) {
    if (claimed) tail.error = std::current_exception();
  }
}

// Everything one run reads and computes.
struct Workspace {
  std::string queryline;  // the input's first line
  Store store;            // the tables read from the input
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

// Reads the input's lines from the third on into `store`, after `in` has
// read the first two. A large input is read by two threads: a second reader
// takes the lines from a header line near the middle of the file on, if this
// thread has not read that far by then. Line traces need one reader.
// Returns ok or inputread; memory running out on either thread comes out as
// std::bad_alloc.
Status readtables(LineReader& in, const SysIo& io, std::uint64_t splitfrom, Store& store) {
  ReaderState reader;
  std::string_view line;
  Meeting meeting;
  Tail tail;
  meeting.reached = in.frontier();
  std::future<void> second;
  struct stat st {};
  // The second reader opens the file this thread reads, not its path, which
  // may name another file by then.
  const std::string same = "/proc/self/fd/" + std::to_string(in.fd);
  if (!debug_mode0 && io.stat(same.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) >= splitfrom) {
    try {
      const auto tenth = static_cast<std::uint64_t>(st.st_size) / 10;
      second = std::async(std::launch::async,
                          [&, tenth] { readtail(same.c_str(), io, 3 * tenth, 5 * tenth, 7 * tenth, meeting, tail); });
    } catch (const std::system_error&) {  // no thread to be had: one reader
    }
  }
  std::uint64_t stopat = UINT64_MAX;  // where the second reader's lines begin, once known
  std::size_t lineno = 3;
  for (std::uint64_t told = meeting.reached; in.offset() < stopat && in.next(line); ++lineno) {
    const Notice notice = processline(line, reader, store);
    if (notice != Notice::none) warn(lineno, notice);
    if (second.valid() && in.frontier() != told) {
      const std::lock_guard lock(meeting.mutex);
      meeting.reached = told = in.frontier();
      stopat = meeting.from;
    }
  }
  // Whether this thread read up to the second reader's lines, which then
  // follow its own; when reading failed before, they are not reached.
  bool met = false;
  if (second.valid()) {
    {
      const std::lock_guard lock(meeting.mutex);
      meeting.closed = true;
      stopat = meeting.from;
    }
    met = stopat != UINT64_MAX && in.offset() >= stopat;
    if (met) in.skiprest();  // for the echo
    second.get();
    if (met) {
      for (const auto& [index, notice] : tail.notices) warn(lineno + index, notice);
      if (tail.error) std::rethrow_exception(tail.error);
    }
  }
  if (in.failed || (met && tail.failed)) return Status::inputread;
  processline("\n", reader, store);  // as the header line at stopat would, if the second reader read on
  if (met)
    for (Table& table : tail.store.tables) store.tables.push_back(std::move(table));
  return Status::ok;
}

Status execute(const char* input, const char* output, const SysIo& io, std::uint64_t splitfrom) {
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
  const Status read = readtables(in, io, splitfrom, w.store);
  if (out.failed) return Status::outputwrite;
  if (read != Status::ok) return read;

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

int run(int argc, const char* const* argv, const SysIo& io, std::uint64_t splitfrom) {
  Status status = Status::fewarguments;
  if (argc >= 3) {
    try {
      status = execute(argv[1], argv[2], io, splitfrom);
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
