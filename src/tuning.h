// How a run uses the machine: threads, buffer sizes, and the sizes from which
// threads pay. None of it changes what a run writes or reports; tests and the
// fuzz target choose small values so that small inputs take every path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natjoin {

// The processors this process may run on; at least 1.
std::size_t processors();

struct Tuning {
  // Threads a step may use at once; 1 makes the whole run one thread.
  std::size_t threads = processors();
  // Bytes a line reader asks for in one read, at most.
  std::size_t readbuffer = std::size_t{2} << 20;
  // Bytes of output gathered before they are written.
  std::size_t writebuffer = std::size_t{2} << 20;
  // Input bytes from which the tables are read by several readers at once.
  std::uint64_t splitfrom = std::uint64_t{4} << 20;
  // Operand rows (left plus right) from which a natural join step uses
  // several threads; below it, threads cost more than they save.
  std::size_t parallelfrom = std::size_t{1} << 16;
};

}  // namespace natjoin
