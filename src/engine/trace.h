// Console traces of the input lines, the stored tables and the join steps.
//
// Each trace is guarded by one of three switches. They start false and the
// program never sets them: a developer turns a trace on by changing its
// initial value in trace.cpp and rebuilding. Traces go to standard output,
// flushed after every value so that they interleave with a crash's last
// words; failures to write a trace are ignored, as the traces are a
// debugging aid and never part of a run's result.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

#include "engine/store.h"

namespace natjoin {

extern bool debug_mode;   // the join: its head, each step's number, kind and result
extern bool debug_mode0;  // the query line and every line handed to processline
extern bool debug_mode2;  // every stored table, once, after the query line is parsed

// Whether any trace is on: traces need every table and the whole result
// held.
inline bool tracing() { return debug_mode || debug_mode0 || debug_mode2; }

// Writes text to standard output as it stands.
void traceout(std::string_view text);

// debug_mode0: the query line and two line ends.
void tracequery(std::string_view queryline);
// debug_mode0: a line handed to processline and one line end.
void traceline(std::string_view line);

// For each of the first `count` rows, each of its first `width` values followed
// by a blank; a line end after each row. value(row, col) gives a value.
template <class Value>
void debug(std::size_t count, std::size_t width, const Value& value) {
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t c = 0; c < width; ++c) {
      traceout(value(r, c));
      traceout(" ");
      std::fflush(stdout);
    }
    traceout("\n");
  }
}

// Each of the first `count` texts followed by a blank; no line end.
void debug_a(std::size_t count, std::span<const std::string_view> texts);

// debug_mode2: every stored table with its name, attributes and rows.
void dumptables(const Store& store);

}  // namespace natjoin
