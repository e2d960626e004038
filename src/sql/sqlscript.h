// The SQL script of an export, for sqlite3, DuckDB or PostgreSQL's psql: it
// loads the tables' CSV files, joins them as natjoin does, and writes to
// result.txt the rows natjoin writes after its result(...) line, byte for
// byte. Run again in the same directory, it replaces its tables and
// result.txt.
#pragma once

#include <string>
#include <string_view>

#include "sql/dialect.h"
#include "sql/sqlplan.h"

namespace natjoin {

// The name of the script's file.
inline constexpr std::string_view sqlscriptname = "query.sql";

// The script of `plan` for `dialect`, one of the SQL engines.
std::string sqlscript(Dialect dialect, const Plan& plan);

}  // namespace natjoin
