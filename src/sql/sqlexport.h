// Exporting a join's tables: the input read as natjoin reads it, and each
// table the query names written to its CSV file as its rows are read, so
// that the export holds no table, whatever the input's size: only the
// tables' headers, and per file what the scripts need to know of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/tuning.h"
#include "cli/outcome.h"
#include "engine/store.h"
#include "io/linereader.h"
#include "io/outfile.h"
#include "sql/dialect.h"
#include "sql/sqlplan.h"

namespace natjoin {

// Whether `dialect` carries `text` (a value or an attribute) faithfully: no
// engine keeps a NUL byte, and DuckDB and PostgreSQL (its scripts speak
// UTF-8) take only UTF-8.
bool carries(Dialect dialect, std::string_view text);

// The tables `order` names, each once, in the order of their declaration.
std::vector<std::int64_t> exportedtables(const std::vector<std::int64_t>& order);

// What an export read and wrote.
struct Exported {
  std::string queryline;
  Store store;                      // every table declared, with its attributes and no rows
  std::vector<std::int64_t> order;  // the tables the query names, in its order
  std::vector<Written> written;     // their files, in declaration order
};

// Where an export goes and how.
struct ExportTo {
  std::string dir;  // an existing directory
  Dialect dialect = Dialect::sqlite;
  // Every table the input declares, with its attributes: asked for at most
  // once, when a table is too wide for the engine to take a column per
  // attribute, since which of its attributes a step compares depends on
  // the tables declared after it. None: such a table keeps a column per
  // attribute (and is refused where that is too many).
  std::function<Store()> headers;
  // The files each of the first step's two tables is split into, by the
  // hash of the values that step compares, so that rows that agree on them
  // are in parts of the same number: 1, none. Only where the headers can be
  // read and the step compares an attribute; not when the query names one
  // table twice and the step's pairs differ on its two sides.
  std::size_t parts = 1;
  // Each file the export makes is added before it is made.
  std::vector<std::string>* made = nullptr;
};

// Reads the input with `in`, just opened, as natjoin reads it (as if its line
// end were appended), and writes into `to.dir`, as the rows are read, the CSV
// file of every table the query names, or its parts: a header row of column
// names ("pos", then each field's name), then per row its position in the
// table and its fields, every field between double quotes. Puts the
// warnings and, on failure, what the report names in `outcome`. Returns ok; inputread; dirwrite when a file
// cannot be written; unfit, reading no further, at the first header or row
// the engine cannot carry; notable when the query names no table.
Status exporttables(LineReader& in, const Tuning& tuning, const ExportTo& to, Exported& exported, Outcome& outcome);

}  // namespace natjoin
