// Reading the tables of an input, its lines from the third on: by one reader,
// or, for a large input, by several at once, each from a header line of its
// own on, with the same tables, warnings and status as one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "base/tuning.h"
#include "engine/store.h"
#include "io/handoff.h"
#include "io/linereader.h"
#include "io/reader.h"

namespace natjoin {

// Reads the lines of `in`, which has read the input's first two, into
// `store`, and the warnings about them into `warnings`, in line order. A
// regular file of Tuning::splitfrom bytes or more is read by Tuning::threads
// readers at once (by one when line traces are on, which show the lines in
// order). Returns ok, or inputread when a read failed: the lines before the
// failure are stored and warned about as if the input ended there. Memory
// running out on any thread comes out as std::bad_alloc, with the warnings
// about the lines before it in `warnings`. Only the tables `stored` names
// keep their rows (every table when it is null); the others are declared
// and warned about alike.
Status readtables(LineReader& in, const Tuning& tuning, Store& store, std::vector<LineWarning>& warnings,
                  const Names* stored = nullptr);

// Reads the first two lines of an input with `in`, just opened: the first
// into `queryline`; the second is passed over, with a warning when it looks
// like a header.
void readhead(LineReader& in, std::string& queryline, std::vector<LineWarning>& warnings);

// Reads a whole input with `in`, just opened: its first two lines as
// readhead() does, then the tables from the third line on as readtables()
// does, keeping the rows of the tables the query names (of all tables when
// the table dump is on). With a sink, the readers hand the tables to it
// instead, the first reader's to it and the others' to sinks of its kind
// (TableSink::another), which it adopts in input order; `store` must be the
// one the sink keeps its tables in.
Status readinput(LineReader& in, const Tuning& tuning, std::string& queryline, Store& store,
                 std::vector<LineWarning>& warnings, TableSink* sink = nullptr);

// Reads as readtables() does, with the readers of `handoff`, whatever the
// input's size: a reader that has claimed its start already reads from there,
// the others each look for one near their share of the file first.
Status readtables(LineReader& in, const Tuning& tuning, Handoff& handoff, Store& store,
                  std::vector<LineWarning>& warnings, const Names* stored = nullptr);

}  // namespace natjoin
