// Exporting a join to an SQL engine: each table the query names as a CSV
// file, and one script that loads them, joins them as natjoin does, and
// writes the rows natjoin writes after its result(...) line, byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dialect.h"
#include "io.h"
#include "store.h"
#include "tuning.h"

namespace natjoin {

// Whether `dialect` carries `text` (a value or an attribute) faithfully: no
// engine keeps a NUL byte, and DuckDB and PostgreSQL (its scripts speak
// UTF-8) take only UTF-8.
bool carries(Dialect dialect, std::string_view text);

// The tables `order` names, each once, in the order of their declaration.
std::vector<std::int64_t> exportedtables(const std::vector<std::int64_t>& order);

// The name of table t's CSV file: its declaration position, counted from 1.
std::string csvname(std::int64_t t);

// The name of the script's file.
inline constexpr std::string_view scriptname = "query.sql";

// Writes into directory `dir` (which exists) the CSV file of every table that
// `order` names and the script query.sql for `dialect`; every value and
// attribute of those tables must be one the dialect carries(). Returns false
// when a file cannot be written.
bool writeexport(const SysIo& io, const Tuning& tuning, const std::string& dir, Dialect dialect, const Store& store,
                 const std::vector<std::int64_t>& order);

// The script alone, for `dialect`.
std::string joinscript(Dialect dialect, const Store& store, const std::vector<std::int64_t>& order);

}  // namespace natjoin
