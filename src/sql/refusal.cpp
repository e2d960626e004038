// The texts of natjoin-sql's refusals, in the tool's unaccented Hungarian.
#include "sql/refusal.h"

#include <string_view>

namespace natjoin {

namespace {

// How a message names an engine, with its article.
std::string_view enginename(Dialect dialect) {
  // There is no default, so a compiler that checks switches over enums can point out a dialect
  // added without a name; a value outside the enum gets an empty name.
  switch (dialect) {
    case Dialect::sqlite:
      return "az sqlite3";
    case Dialect::duckdb:
      return "a DuckDB";
    case Dialect::postgres:
      return "a PostgreSQL";
    case Dialect::dask:
      return "a Dask";
  }
  return {};
}

}  // namespace

std::string refusaltext(const Refusal& refusal) {
  std::string text = "Hiba: " + std::to_string(refusal.line) + ". sor: ";
  const std::string engine(enginename(refusal.dialect));
  const std::string limit = std::to_string(refusal.limit);
  const std::string needed = std::to_string(refusal.needed);
  switch (refusal.what) {
    case Unfit::value:
      // For sqlite and dask only a NUL byte is named; the other two engines' texts name text that
      // is not UTF-8 as well, PostgreSQL's being the one left after the three tests.
      if (refusal.dialect == Dialect::sqlite) return text + "NUL bajt, amit az SQL motor nem ad vissza hiven!\n";
      if (refusal.dialect == Dialect::dask) return text + "NUL bajt, amit a Dask nem ad vissza hiven!\n";
      if (refusal.dialect == Dialect::duckdb)
        return text + "NUL bajt vagy nem UTF-8 szoveg, amit a DuckDB nem ad vissza hiven!\n";
      return text + "NUL bajt vagy nem UTF-8 szoveg, amit a PostgreSQL (UTF8 kodolassal) nem ad vissza hiven!\n";
    case Unfit::columns:
      return text + "a tabla " + needed + " oszlopot kivanna, de " + engine + " egy tablaban legfeljebb " + limit +
             " oszlopot tart; a --engine duckdb tobbet is!\n";
    case Unfit::tables:
      return text + "a lekerdezes " + needed + " tablat illeszt, de " + engine + " egy lekerdezesben legfeljebb " +
             limit + " tablat; a --engine duckdb tobbet is!\n";
    // Here `limit` is a number of bytes, and `needed` is not reported.
    case Unfit::row:
      return text + "a sor nem biztosan fer el " + engine + " egy lapjan (" + limit +
             " bajt); a --engine duckdb nem korlatozza!\n";
  }
  return text;
}

}  // namespace natjoin
