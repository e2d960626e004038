// Reading the input's tables by one reader or several: each reader's lines,
// and putting their tables and warnings together in input order.
#include "io/tablereader.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <string_view>
#include <utility>

#include "base/threads.h"
#include "engine/trace.h"
#include "io/query.h"

namespace natjoin {

namespace {

// What one reader made of its lines.
struct Region {
  Store store;                        // the tables declared among them
  std::vector<LineWarning> warnings;  // by line, counted from the region's first
  std::uint64_t lines = 0;            // lines read
  bool endsonrow = false;             // its last line is a data line
  std::string opened;                 // the table its last lines belong to
  bool failed = false;                // a read failed
  std::exception_ptr error;           // what reading threw
};

// Reads reader r's lines with `in` into `state` and `store` and `region`:
// their warnings, each with the line's index among those read, the number
// of lines, and how they end.
void readlines(LineReader& in, Handoff& handoff, std::size_t r, ReaderState& state, TableSink& sink, Region& region) {
  std::uint64_t index = 0;
  region.lines = readshare(in, handoff, r, [&](std::string_view line) {
    const Warning warning = processline(line, state, sink);
    if (warning != Warning::none) region.warnings.push_back(linewarning(index, warning, state));
    ++index;
  });
  region.endsonrow = state.lastline;
  region.opened = state.opened;
  processline("\n", state, sink);  // as the next reader's header line would
}

// Reader r > 0: claims the lines from a header line in or near its share of
// the file on, unless it has claimed its start already, and reads them into
// `region`, its tables through `sink`.
void readtail(const LineReader& in, const Tuning& tuning, std::uint64_t size, std::size_t r, Handoff& handoff,
              const Names* stored, TableSink& sink, Region& region) {
  try {
    std::optional<std::uint64_t> start;
    if (handoff.start(r) != Handoff::none) {
      start = handoff.start(r);
    } else {
      const Share share = shareof(size, handoff.readers(), r);
      LineReader scan(in.io(), tuning);
      scan.share(in, share.from);
      start = claimnear(scan, handoff, r, share.target, share.to);
    }
    if (!start) {
      handoff.end(r);
      return;
    }
    LineReader tail(in.io(), tuning);
    tail.share(in, *start);
    ReaderState state;
    state.stored = stored;
    readlines(tail, handoff, r, state, sink, region);
    region.failed = tail.failed();
  } catch (...) {
    handoff.end(r);
    region.error = std::current_exception();
  }
}

// How many readers read the input: one per thread for a large regular file.
std::size_t readersfor(const LineReader& in, const Tuning& tuning) {
  if (debug_mode0 || tuning.threads < 2) return 1;
  const std::optional<std::uint64_t> size = in.regularsize();
  if (!size || *size == 0 || *size < tuning.splitfrom) return 1;
  return std::min<std::uint64_t>(tuning.threads, *size);
}

// Reads as readtables() does, but for the names in the warnings; the first
// reader's tables go to `sink`, the others' to stores of their own through
// sinks of its kind, which it adopts.
Status readregions(LineReader& in, const Tuning& tuning, Handoff& handoff, Store& store, TableSink& sink,
                   std::vector<LineWarning>& warnings, const Names* stored) {
  const std::size_t readers = handoff.readers();
  const std::uint64_t size = readers > 1 ? in.regularsize().value_or(0) : 0;
  std::vector<Region> tails(readers);  // the first: this thread's, but for its tables
  std::vector<std::unique_ptr<TableSink>> sinks(readers);
  for (std::size_t r = 1; r < readers; ++r) sinks[r] = sink.another(tails[r].store);
  bool failed = false;  // reading this thread's lines failed
  // The caller's thread, which runs the last part, reads from the third line.
  inparallel(readers, [&](std::size_t part) {
    if (part + 1 < readers)
      return readtail(in, tuning, size, part + 1, handoff, stored, *sinks[part + 1], tails[part + 1]);
    ReaderState state;
    state.stored = stored;
    readlines(in, handoff, 0, state, sink, tails[0]);
    failed = in.failed();
    // The rest of the file, the other readers' lines, is read for the echo
    // while they store them.
    if (!failed) in.skiprest();
  });
  // The other readers' lines follow this thread's, in the order of their
  // starts; where a reader's lines end on a data line, the header the next
  // one starts with follows it.
  std::uint64_t line = firsttableline;
  for (LineWarning& w : tails[0].warnings) {
    w.line += line;
    warnings.push_back(std::move(w));
  }
  if (failed) return Status::inputread;  // the other readers' lines are not reached
  line += tails[0].lines;
  std::vector<std::size_t> order(readers - 1);
  std::iota(order.begin(), order.end(), std::size_t{1});
  std::erase_if(order, [&](std::size_t r) { return handoff.start(r) == Handoff::none; });
  std::ranges::sort(order, {}, [&](std::size_t r) { return handoff.start(r); });
  const Region* before = &tails[0];
  for (const std::size_t r : order) {
    Region& region = tails[r];
    const bool comma = !region.warnings.empty() && region.warnings.front().line == 0;
    if (before->endsonrow && !comma && !region.store.tables.empty())
      warnings.push_back({line, Warning::rowheader, region.store.tables.front().name, before->opened});
    for (LineWarning& w : region.warnings) {
      w.line += line;
      warnings.push_back(std::move(w));
    }
    before = &region;
    if (region.error) std::rethrow_exception(region.error);
    if (region.failed) return Status::inputread;
    for (Table& table : region.store.tables) store.tables.push_back(std::move(table));
    sink.adopt(*sinks[r]);
    line += region.lines;
  }
  if (in.failed()) return Status::inputread;
  // The tables are complete: the room their arrays grew beyond their rows
  // goes back, for the join.
  for (Table& table : store.tables) table.rows.shrink();
  return Status::ok;
}

}  // namespace

void readhead(LineReader& in, std::string& queryline, std::vector<LineWarning>& warnings) {
  std::string_view line;
  if (in.next(line)) queryline = line;
  if (debug_mode0) tracequery(queryline);
  static_assert(firsttableline == 3);
  // The second line is not part of the input: a header there is lost.
  if (in.next(line) && isheader(line)) warnings.push_back({2, Warning::secondheader});
}

Status readinput(LineReader& in, const Tuning& tuning, std::string& queryline, Store& store,
                 std::vector<LineWarning>& warnings, TableSink* sink) {
  readhead(in, queryline, warnings);
  // The rows of a table the query does not name are not needed, but for
  // the dump of every table.
  const std::vector<std::string_view> names = querynames(queryline);
  const Names named(names.begin(), names.end());
  const Names* const stored = debug_mode2 ? nullptr : &named;
  if (sink == nullptr) {
    const Status status = readtables(in, tuning, store, warnings, stored);
    keepunnamed(named, warnings);
    return status;
  }
  Handoff handoff(readersfor(in, tuning), in.frontier());
  const Status status = readregions(in, tuning, handoff, store, *sink, warnings, stored);
  namecommaheaders(store, warnings);
  keepunnamed(named, warnings);
  return status;
}

Status readtables(LineReader& in, const Tuning& tuning, Store& store, std::vector<LineWarning>& warnings,
                  const Names* stored) {
  Handoff handoff(readersfor(in, tuning), in.frontier());
  return readtables(in, tuning, handoff, store, warnings, stored);
}

Status readtables(LineReader& in, const Tuning& tuning, Handoff& handoff, Store& store,
                  std::vector<LineWarning>& warnings, const Names* stored) {
  StoreSink sink(store);
  const Status status = readregions(in, tuning, handoff, store, sink, warnings, stored);
  namecommaheaders(store, warnings);
  return status;
}

}  // namespace natjoin
