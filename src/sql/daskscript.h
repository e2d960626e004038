// The Python script of an export for Dask: it reads the tables' CSV files
// into dask.dataframe frames, joins them step by step as natjoin does, on a
// cluster of its own or on the one whose scheduler it is given, and writes to
// result.txt the rows natjoin writes after its result(...) line, byte for
// byte.
#pragma once

#include <string>
#include <string_view>

#include "sql/sqlplan.h"

namespace natjoin {

// The name of the script's file.
inline constexpr std::string_view daskscriptname = "query.py";

// `text` as a Python string literal between double quotes: printable ASCII
// as it stands but for the quote and the backslash, which are escaped, and
// every other byte as \xNN. (Exact for ASCII text; the script's texts are.)
std::string pythonstring(std::string_view text);

// The script of `plan`. Names of tables and attributes never appear in it:
// it knows the files by their names and their columns by their positions.
std::string daskscript(const Plan& plan);

}  // namespace natjoin
