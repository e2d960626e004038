// How a run uses the machine: threads, buffer sizes, the sizes from which
// threads pay, and the memory it may hold. None of it changes what a run
// writes; the memory decides only whether a run needs its temporary
// directory, and so whether one that cannot be written is reported. Tests
// and the fuzz target choose small values so that small inputs take every
// path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natjoin {

// The processors this process may run on; at least 1.
std::size_t processors();

// The defaults were measured on a 2-core machine with bench/tune.cpp
// (median ratios of alternating runs, each choice against the other).
struct Tuning {
  // Threads a step may use at once; 1 makes the whole run one thread.
  std::size_t threads = processors();
  // Bytes a line reader asks for in one read, at most. Against 2 MB, on a
  // 47 MB join: 256 KB 1.04, 1 MB 0.97, 8 MB 1.13; and 2 MB is one huge page.
  std::size_t readbuffer = std::size_t{2} << 20;
  // Bytes of output gathered before they are written; as readbuffer.
  std::size_t writebuffer = std::size_t{2} << 20;
  // Input bytes from which the tables are read by several readers at once.
  // Several readers against one: 2.4 MB 1.03, 4.9 MB 0.90, 10 MB 0.93.
  std::uint64_t splitfrom = std::uint64_t{4} << 20;
  // Operand rows (left plus right) from which a natural join step uses
  // several threads; below it, threads cost more than they save. Threads
  // against one: 16,000 rows 1.13, 32,000 1.06, 64,000 0.96, 128,000 0.91.
  std::size_t parallelfrom = std::size_t{1} << 16;
  // Rows a step hands on at once when its rows go to a sink as they are
  // made, about: a natural join step hands on the rows of this many left
  // rows, a product this many rows. Of a batch's rows (8 bytes each on two
  // operands) only one batch is held. A store that may overflow to a
  // temporary file takes the rows read in batches of this many, or fewer.
  std::size_t batchrows = std::size_t{1} << 20;
  // Bytes the tables and a join step may hold before they go on with
  // temporary files, whatever the run holds besides; 0: what the memory
  // budget leaves. Tests set it to take the paths that spill with small
  // inputs.
  std::uint64_t memory = 0;
};

}  // namespace natjoin
