// What natjoin-sql says when the engine cannot carry what the input holds.
#pragma once

#include <cstdint>
#include <string>

#include "sql/dialect.h"

namespace natjoin {

// What an engine cannot carry.
enum class Unfit {
  value,    // a NUL byte, or text that is not UTF-8 where the engine takes only UTF-8
  columns,  // a table needs more columns than the engine holds in one table
  tables,   // the query joins more tables than the engine joins in one query
  row,      // a row that may not fit in the engine's page
};

// A refusal: the first input line that holds what the engine cannot carry.
struct Refusal {
  std::uint64_t line = 0;
  Dialect dialect = Dialect::sqlite;
  Unfit what = Unfit::value;
  std::uint64_t needed = 0;  // columns or tables: how many the line asks for
  std::uint64_t limit = 0;   // the engine's limit (columns, tables, bytes of a row)
};

// The one-line message of a refusal, with its line end.
std::string refusaltext(const Refusal& refusal);

}  // namespace natjoin
