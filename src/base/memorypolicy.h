// How a run divides the memory it may hold, and when it goes on from disk:
// where its limit comes from, when the tables are read by the reader that
// overflows to a file, what reading keeps, what a spilled step and its
// parts hold, its buffers and its open files. Each rule is stated once,
// beside what chose it; the driver asks, the readers and the spilled join
// read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/tuning.h"

namespace natjoin::memorypolicy {

// The least a run may count, and a limit below it is refused before any
// file changes: the input's and the output's buffers (2 MB each), a
// temporary file's and a merge's, and a table's first blocks. Runs of
// random inputs in memory cgroups from 16 MiB, which leave about 6 MB to
// count, complete.
inline constexpr std::uint64_t smallest = std::uint64_t{4} << 20;

// The limit a user sets (--memory, NATJOIN_MEMORY, ulimit -v, ulimit -d)
// that the run can tell at once, without reading its cgroup's files: the
// least of them, or UINT64_MAX where none is set. `asked` is the explicit
// one (UINT64_MAX: none).
std::uint64_t setlimit(std::uint64_t asked);

// Bytes a run may hold besides what it holds now: Tuning::memory when set
// (whatever is held), else what the memory budget leaves (1 GiB where it
// sets no limit).
std::uint64_t room(const Tuning& tuning);

// `tuning` with buffers that fit `room`: a line reader's and the output's
// each at most a sixteenth of it, and at least 64 KB (against 2 MB, 256 KB
// cost a 47 MB join 4 %); a step's batch of rows handed on (8 bytes a row
// on two operands) at most a sixteenth too, and at least 1,024 rows.
Tuning fitted(Tuning tuning, std::uint64_t room);

// The write buffer of a temporary file that takes a step's rows or a
// table's overflow, with `room`: a thirty-second of it, from 64 KB to 1 MB.
std::size_t tempbuffer(std::uint64_t room);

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

// The bytes of rows the reader stages before it hands them to the store
// while the tables may not fit, of what they may `keep`: an eighth, from
// 64 KB to 4 MB (a batch is held twice while it is appended).
std::size_t batchbytes(std::uint64_t keep);

// Whether a batch of `more` bytes may be kept after `held` bytes of one
// table, with `room` left: room for the batch, for the table's pool
// growing by an eighth, and 8 MB to spare.
bool batchfits(std::uint64_t held, std::uint64_t more, std::uint64_t room);

// What a spilled step may hold at once of `room`: seven tenths, the rest a
// share for buffers and for what the system gives in larger pieces than
// asked.
std::uint64_t stepshare(std::uint64_t room);

// room() as far as the budget knows it without finding its limit (a run
// that holds less than the budget looks from never pays for finding it):
// Tuning::memory when set. A step's working space is measured against it.
std::uint64_t roomsofar(const Tuning& tuning);

// The rows a step keeps for the next, as row numbers, that it may hold
// without asking the room: a quarter of the least room a run has (none
// where Tuning::memory sets the room). Past that they are measured against
// the room itself, found then: rows that may grow without bound are not
// let near a limit still to be found, which may lie below what is held
// already.
std::uint64_t keptunasked(const Tuning& tuning);

// About what the engine's step holds besides its held operands, with
// `left` and `right` rows: the right rows' index and the left rows'
// repeats, 32 bytes a row of either.
std::uint64_t stepcost(std::uint64_t left, std::uint64_t right);

// About what rows of `bytes` take once held as a store's table with an
// index: their bytes and 48 bytes a row (row numbers, value offsets, slots).
std::uint64_t heldcost(std::uint64_t bytes, std::uint64_t rows);

// Parts an operand of a step is spread over at once, at most, and blocks a
// part too large to hold is split into at each level: each is a file open
// while it is made and read. A step's two operands (48 parts each) and
// eight levels of blocks of both sides (8 each) stay below 240 files; a
// soft limit on open files lower than 1,024 lowers both (a fifth of it for
// each operand's parts, a sixty-fourth per level of blocks, at least two).
std::size_t maxparts();
std::size_t maxblocks();

// Levels of blocks after which a pair is joined whatever its size: only
// rows that are all equal stay together that long, and they are held once.
inline constexpr int deepest = 8;

// The write buffer of each of `parts` files made at once, of a step's
// `share`: an eighth of it between them, from 16 KB to 1 MB.
std::size_t partbuffer(std::uint64_t share, std::size_t parts);

// Runs a merge reads at once, each through a buffer of `buffer` bytes: as
// many as half of a step's `share` holds, from 2 to 512.
std::size_t fanin(std::uint64_t share, std::size_t buffer);

}  // namespace natjoin::memorypolicy
