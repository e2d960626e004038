// How a run divides the memory it may hold, and when it goes on from disk:
// where its limit comes from and what is kept back from it, when the tables
// are read by the reader that overflows to a file, what reading keeps, and
// each step's plan: every size a step uses, decided at once from the room
// it has when it begins. Every fraction of memory a run uses is written
// here, beside what chose it; the driver, the readers and the steps ask.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/tuning.h"

namespace natjoin::memorypolicy {

// The least a run may count, and a limit below it is refused before any
// file changes: the input's and the output's buffers (2 MB each), a
// temporary file's and a merge's, and a table's first blocks; and the least
// sizes of a step whose room is spent (leastheld()). Runs of random inputs
// in memory cgroups from 16 MiB, which leave about 6 MB to count, complete.
inline constexpr std::uint64_t smallest = std::uint64_t{4} << 20;

// What a run may count of `bytes` the system allows it: all but a reserve
// for what it holds uncounted (its stacks, its code, the page tables, the
// file pages it writes), 8 MB and a sixteenth.
std::uint64_t withoutreserve(std::uint64_t bytes);

// The limit a user sets (--memory, NATJOIN_MEMORY, ulimit -v, ulimit -d)
// that the run can tell at once, without reading its cgroup's files: the
// least of them, or UINT64_MAX where none is set. `asked` is the explicit
// one (UINT64_MAX: none).
std::uint64_t setlimit(std::uint64_t asked);

// What the system lets the run count as it stands now (its cgroup, the
// memory available, ulimit -v and -d), less the reserve; a function for
// budget::limitlater().
std::uint64_t systemlimit();

// The bytes held from which the run finds systemlimit(): a run that holds
// less never pays for reading its cgroup's files.
inline constexpr std::uint64_t findlimitfrom = std::uint64_t{16} << 20;

// Bytes a run may hold besides what it holds now: Tuning::memory when set
// (whatever is held), else what the memory budget leaves (1 GiB where it
// sets no limit).
std::uint64_t room(const Tuning& tuning);

// room() as far as the budget knows it without finding its limit:
// Tuning::memory when set.
std::uint64_t roomsofar(const Tuning& tuning);

// `tuning` with buffers that fit `room`: a line reader's and the output's
// each at most a sixteenth of it, and at least 64 KB (against 2 MB, 256 KB
// cost a 47 MB join 4 %); a step's batch of rows handed on (8 bytes a row
// on two operands) at most a sixteenth too, and at least 1,024 rows.
Tuning fitted(Tuning tuning, std::uint64_t room);

// Whether the tables of an input of `size` bytes (nothing: not a regular
// file, its size unknown) may not fit in `room`: held, a table of one short
// value a row takes three and a half times its lines' bytes.
bool mayspill(std::optional<std::uint64_t> size, std::uint64_t room);

// Whether they surely do not: a regular file larger than `room`. The
// temporary directory is then tried before the input is read.
bool surespill(std::optional<std::uint64_t> size, std::uint64_t room);

// What the tables may keep of `room` while they are read, where they may
// not fit: six tenths, the rest for the join's working space.
std::uint64_t keepwhilereading(std::uint64_t room);

// What the reader that overflows stages, of what the tables may `keep`:
// rows handed over at once, at most `batchrows` and 32,768 (a batch is held
// twice while it is appended); their bytes, an eighth of `keep`, from 64 KB
// to 4 MB; and the write buffer of the file the rest go to, a
// thirty-second of `keep`, from 64 KB to 1 MB.
struct ReadPlan {
  std::size_t batchrows;
  std::size_t batchbytes;
  std::size_t filebuffer;
};
ReadPlan readplan(std::uint64_t keep, std::size_t batchrows);

// Whether a batch of `more` bytes may be kept after `held` bytes of one
// table, with `room` left: room for the batch, for the table's pool
// growing by an eighth, and 8 MB to spare.
bool batchfits(std::uint64_t held, std::uint64_t more, std::uint64_t room);

// About what rows of `bytes`, of `width` values each, take once held as a
// store's table with an index: their bytes, and a row's head (its start and
// where its values end, four bytes a value once a row of 256 bytes or more
// is held; none where `bytes` counts the heads, as a held block's does:
// width 0) and 48 bytes of row numbers and slots.
std::uint64_t heldcost(std::uint64_t bytes, std::uint64_t rows, std::uint64_t width);

// About what the engine's step holds besides its held operands, with
// `left` and `right` rows: the right rows' index and the left rows'
// repeats, 32 bytes a row of either.
std::uint64_t stepcost(std::uint64_t left, std::uint64_t right);

// What an array of `bytes` row numbers takes as it grows: an eighth more.
std::uint64_t growncost(std::uint64_t bytes);

// The room of one step, found at most once, and only where the step asks to
// hold more than it may without finding it: a run that holds less than the
// budget looks from never pays for finding its limit.
class StepRoom {
 public:
  explicit StepRoom(const Tuning& tuning) : tuning_(tuning) {}
  // Whether a step joined on row numbers may hold its working space of
  // `bytes` (stepcost()) beside its operands: within its share of the
  // room, found only past its share of roomsofar().
  bool workfits(std::uint64_t bytes);
  // Whether it may hold `bytes` of working space and rows kept for the next
  // step: within its share of the room, found only past a quarter of the
  // least room a run has (at once where Tuning::memory sets the room).
  // Rows that may grow without bound are not let near a limit still to be
  // found, which may lie below what is held already.
  bool keptfit(std::uint64_t bytes);
  // The room, found now if it was not.
  std::uint64_t room();

 private:
  bool fits(std::uint64_t bytes, std::uint64_t unasked);

  const Tuning& tuning_;
  std::optional<std::uint64_t> room_;
};

// The soft limit on open files, or 1024 where it cannot be told.
std::uint64_t openfiles();

// Files a run keeps open besides a step's (standard input, output and
// error, the input, the output, the reader's overflow files, the file the
// step's rows go to).
inline constexpr std::uint64_t otherfiles = 8;

// Levels of blocks after which a pair is joined whatever its size, at most:
// only rows that are all equal stay together that long, and they are held
// once.
inline constexpr int deepest = 8;

// A step's plan: every size it uses, from the room it may hold when it
// begins. A step of row numbers reads its share alone; a step that spills
// reads the rest.
//
// Its share (seven tenths of the room) is what the engine's working space
// and the rows it keeps may take, or, where it spills, what its lanes hold:
// each lane a pair of parts and their join. Of the other three tenths, a
// tenth is for the small tables held whole that its rows flow through, and
// their chunks; the rest for buffers: the part files' (a sixteenth of the
// room between both operands' parts), each lane's block files' (a
// thirty-second between them), each file's of rows or runs (a sixty-fourth
// each), the segments read (a sixty-fourth each, two a lane), and the
// merge's (half the share between its runs, once the lanes are done). What
// the tables given back after partitioning held is room for the lanes too.
//
// Files: the left operand's while it is partitioned, both operands' parts,
// and per lane its runs' file and two sides' blocks per level; within
// openfiles() less otherfiles. Two lanes only where each may go as deep
// as `deepest`; where the files do not allow a level, fewer levels. Every
// size is at least its least (a file's buffer 16 KB, a share 4 KB): a step
// whose room is spent still runs, holding leastheld().
struct StepPlan {
  std::uint64_t room = 0;         // what the step may hold at once
  std::uint64_t share = 0;        // what its join holds: the engine's space and kept rows, or its lanes
  std::size_t lanes = 1;          // pairs of parts joined side by side, each on a thread of its own
  std::uint64_t laneshare = 0;    // what a lane holds of a pair and its join
  std::size_t parts = 2;          // each operand is spread over
  std::size_t partbuffer = 0;     // the write buffer of each part's file
  std::size_t blocks = 2;         // a part too large to hold is split into at each level, at most
  std::uint64_t block = 1;        // what a block takes held, about: half a lane's share
  int levels = deepest;           // of blocks, at most
  std::size_t blockbuffer = 0;    // the write buffer of each block's file
  std::size_t filebuffer = 0;     // the write buffer of a file of a step's rows or a lane's runs
  std::size_t readbuffer = 0;     // of each segment read
  std::size_t mergebuffer = 0;    // of each run the merge reads
  std::size_t fanin = 2;          // runs the merge reads at once
  std::uint64_t chained = 0;      // what the tables the rows flow through and their chunks share
  std::uint64_t chaintables = 0;  // what of it the tables may take together: half
  std::uint64_t files = 0;        // open at once, at most
};

// The read buffer of each segment read, with `room`: a sixty-fourth of it,
// from 16 KB to 256 KB.
std::size_t readbuffer(std::uint64_t room);

// The write buffer of a file of a step's rows or a lane's runs, with
// `room`: a sixty-fourth of it, from 64 KB to 1 MB.
std::size_t filebuffer(std::uint64_t room);

// The plan of a step with `room` to hold, whose operands take about
// `cost` held (Source::cost()), which gives back `released` bytes of tables
// once it has partitioned them, on `threads` threads, with `nofile` files
// open at most. Requires threads >= 1.
StepPlan plan(std::uint64_t room, std::uint64_t cost, std::uint64_t released, std::size_t threads,
              std::uint64_t nofile);

// What a plan holds at once at the least sizes, whatever its room: a
// run's smallest keeps room for it.
std::uint64_t leastheld();

// The chunk of left rows, by heldcost(), from which a step whose rows flow
// through `chained` held tables joins them, of the `share` they have: their
// tables' cost taken off, the rest in equal chunks of at least 4 KB.
std::uint64_t chunk(std::uint64_t share, std::uint64_t tables, std::size_t chained);

}  // namespace natjoin::memorypolicy
