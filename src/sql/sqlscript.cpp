// The SQL scripts: loading the CSV files, and one SELECT that keeps natjoin's
// rows, order and repeats.
#include "sql/sqlscript.h"

#include <cassert>
#include <span>
#include <vector>

namespace natjoin {

namespace {

// `text` between two `quote`s, each quote inside it doubled.
std::string quoted(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (std::size_t at; (at = text.find(quote)) != std::string_view::npos; text.remove_prefix(at + 1))
    out.append(text.substr(0, at + 1)) += quote;
  out.append(text) += quote;
  return out;
}

std::string sqlname(std::string_view name) { return quoted(name, '"'); }
std::string sqltext(std::string_view text) { return quoted(text, '\''); }
// A name made of a letter and a number, as "s1" or "p2".
std::string numbered(char letter, std::uint64_t number) {
  return std::string(1, letter).append(std::to_string(number));
}

// `terms` joined by `separator`: as they stand up to 64 of them, and beyond
// that as two parenthesised halves, each joined the same way. A chain such as
// a || b || c ... is parsed as deep as it is long, and sqlite3 and DuckDB
// refuse expressions deeper than 1,000; halves keep the depth near 64 plus
// the binary logarithm of the number of terms.
std::string balanced(std::span<const std::string> terms, std::string_view separator) {
  constexpr std::size_t flat = 64;
  std::string joined;
  if (terms.size() <= flat) {
    for (std::size_t i = 0; i < terms.size(); ++i) (i ? joined.append(separator) : joined).append(terms[i]);
    return joined;
  }
  const std::size_t half = terms.size() / 2;
  return joined.append("(")
      .append(balanced(terms.first(half), separator))
      .append(")")
      .append(separator)
      .append("(")
      .append(balanced(terms.subspan(half), separator))
      .append(")");
}

// Removing repeats once, at the end, gives natjoin's rows in natjoin's order
// (src/engine/join.h, "Order and repeats"): one ROW_NUMBER() per distinct
// line, ordered by the position tuple, keeps natjoin's rows, and ordering by
// that tuple gives natjoin's order. (Values hold no comma, so two rows are
// equal exactly when their lines are.)
std::string joinselect(const Plan& plan) {
  const auto column = [&](const Plan::Column& c) {
    const Plan::File& file = plan.files[plan.instances[c.instance - 1]];
    return numbered('s', c.instance).append(".").append(sqlname(file.columns[c.field + 1]));
  };
  std::vector<std::string> terms;
  for (const Plan::Column& c : plan.line) terms.push_back(column(c));
  const std::string line = balanced(terms, " || ',' || ");
  std::vector<std::string> conditions;
  for (std::size_t k = 1; k <= plan.instances.size(); ++k)
    for (const Plan::Condition& c : plan.conditions[k - 1])
      conditions.push_back(column(c.left) + " = " + column({k, c.right}));
  std::string from;
  std::string positions;
  std::string tuple;
  for (std::size_t k = 1; k <= plan.instances.size(); ++k) {
    const std::string s = numbered('s', k);
    from.append(k > 1 ? ", " : "").append(plan.files[plan.instances[k - 1]].table).append(" AS ").append(s);
    positions.append(", ").append(s).append(".").append(sqlname("pos")).append(" AS ").append(numbered('p', k));
    tuple.append(k > 1 ? ", " : "").append(numbered('p', k));
  }
  if (plan.instances.size() == 1)
    return "SELECT " + line + " AS line\nFROM " + from + "\nORDER BY s1." + sqlname("pos");
  const std::string where = conditions.empty() ? "" : "\n    WHERE " + balanced(conditions, "\n      AND ");
  return "SELECT line FROM (\n  SELECT line, " + tuple + ", ROW_NUMBER() OVER (PARTITION BY line ORDER BY " + tuple +
         ") AS nth\n  FROM (\n    SELECT " + line + " AS line" + positions + "\n    FROM " + from + where +
         "\n  ) AS combined\n) AS numbered\nWHERE nth = 1\nORDER BY " + tuple;
}

// DuckDB's CSV reader refuses lines longer than this, unless told.
constexpr std::uint64_t duckdblinesize = 2000000;

// The statements that load a table's CSV file, replacing any table of its
// name from an earlier run.
std::string loadtable(Dialect dialect, const Plan::File& file) {
  std::string columns;
  const std::vector<std::string>& names = file.columns;
  switch (dialect) {
    case Dialect::sqlite:
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqlname(names[c]) + (c ? " TEXT" : " INTEGER");
      return "DROP TABLE IF EXISTS " + file.table + ";\nCREATE TABLE " + file.table + " (" + columns +
             ");\n.import --csv --skip 1 " + file.csv + " " + file.table + "\n";
    case Dialect::duckdb: {
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqltext(names[c]) + ": " + (c ? "'VARCHAR'" : "'BIGINT'");
      // Told the longest line written, the reader takes every line natjoin reads.
      const std::string linesize =
          file.longest > duckdblinesize ? ", max_line_size = " + std::to_string(file.longest) : "";
      return "CREATE OR REPLACE TABLE " + file.table + " AS SELECT * FROM read_csv(" + sqltext(file.csv) +
             ", header = true, delim = ',', quote = '\"', escape = '\"', auto_detect = false, "
             "allow_quoted_nulls = false" +
             linesize + ", columns = {" + columns + "});\n";
    }
    case Dialect::postgres:
      // A temporary table, gone with the session: scripts may run one after
      // another in one database, and the name of one run's table is never
      // one of the database's own. \copy reads the file on the client's side.
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqlname(names[c]) + (c ? " text" : " bigint");
      return "DROP TABLE IF EXISTS pg_temp." + file.table + ";\nCREATE TEMP TABLE " + file.table + " (" + columns +
             ");\n\\copy " + file.table + " FROM " + sqltext(file.csv) + " WITH (FORMAT csv, HEADER true)\n";
    case Dialect::dask:
      break;
  }
  assert(false && "not an SQL dialect");
  return {};
}

}  // namespace

std::string sqlscript(Dialect dialect, const Plan& plan) {
  const char* const engine = dialect == Dialect::sqlite   ? "sqlite3"
                             : dialect == Dialect::duckdb ? "DuckDB"
                                                          : "PostgreSQL's psql";
  std::string script = "-- The join natjoin computes, for " + std::string(engine) +
                       ". Run it in the directory that holds it and the tables' CSV files; it\n"
                       "-- writes to result.txt the rows natjoin writes after its result(...) line.\n"
                       "-- Columns: each table's row position (\"pos\"), then its attributes by position and\n"
                       "-- identity (the declaration without blanks), or, in a table wider than the engine\n"
                       "-- holds, a run of attributes that no step compares as one text (\"2-5\").\n"
                       "-- Every value is text, compared exactly. Run again, it replaces its tables.\n";
  if (dialect == Dialect::sqlite) script += ".bail on\nPRAGMA temp_store = FILE;\n";
  if (dialect == Dialect::postgres)
    script += "\\set ON_ERROR_STOP on\nSET client_encoding = 'UTF8';\nSET client_min_messages = warning;\n";
  for (const Plan::File& file : plan.files) script += loadtable(dialect, file);
  const std::string select = joinselect(plan);
  switch (dialect) {
    case Dialect::sqlite:
      return script + ".headers off\n.mode list\n.output result.txt\n" + select + ";\n.output stdout\n";
    case Dialect::duckdb:
      return script + "COPY (\n" + select + "\n) TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');\n";
    case Dialect::postgres:
      return script + "\\pset format unaligned\n\\pset tuples_only on\n\\pset footer off\n\\o result.txt\n" + select +
             ";\n\\o\n";
    case Dialect::dask:
      break;
  }
  return script;
}

}  // namespace natjoin
