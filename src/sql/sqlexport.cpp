// The SQL export: CSV files of the named tables, and the script that joins
// them with natjoin's rows, order and repeats.
#include "sqlexport.h"

#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>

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
// A name made of a letter and a number, as "t1" or "s2".
std::string numbered(char letter, std::uint64_t number) {
  return std::string(1, letter).append(std::to_string(number));
}
std::string tablename(std::int64_t t) { return numbered('t', static_cast<std::uint64_t>(t) + 1); }

bool isutf8(std::string_view text) {
  constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};  // the smallest code of each length
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    if (n == 0 || text.size() - i <= n) return false;
    std::uint32_t code = c & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    if (code < least[n] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

// The columns of a table in the script: "pos", its row's position in the
// table counted from 1, then each attribute by its position and identity
// ("2:bchar"): unique within the table, however an engine compares the case
// of names.
std::string columnname(const Table& table, std::size_t attr) {
  return std::to_string(attr + 1).append(":").append(table.attrs[attr].text);
}
std::vector<std::string> columnnames(const Table& table) {
  std::vector<std::string> names{"pos"};
  for (std::size_t a = 0; a < table.attrs.size(); ++a) names.push_back(columnname(table, a));
  return names;
}

// Writes `field` as a CSV field: between double quotes, each quote inside it
// doubled.
void putfield(OutFile& out, std::string_view field) {
  out.put('"');
  for (std::size_t q; (q = field.find('"')) != std::string_view::npos; field.remove_prefix(q + 1)) {
    out.put(field.substr(0, q + 1));
    out.put('"');
  }
  out.put(field);
  out.put('"');
}

// A table as CSV: a header row of its column names, then a row per stored
// row, its position and its values; every field but the position quoted.
bool writecsv(const SysIo& io, const Tuning& tuning, const std::string& path, const Table& table) {
  OutFile out(io, tuning);
  if (!out.open(path.c_str())) return false;
  const std::vector<std::string> names = columnnames(table);
  for (std::size_t c = 0; c < names.size(); ++c) {
    putfield(out, names[c]);
    out.put(c + 1 < names.size() ? ',' : '\n');
  }
  const Rows& rows = table.rows;
  for (std::size_t r = 0; r < rows.count() && !out.failed(); ++r) {
    out.put(std::to_string(r + 1));
    for (std::size_t c = 0; c < rows.width(); ++c) {
      out.put(',');
      putfield(out, rows.value(r, c));
    }
    out.put('\n');
  }
  return out.close();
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

// A result column: attribute `attr` of the named table instance `instance`
// (s1 for the first table the query names, s2 for the second, ...).
struct Source {
  std::size_t instance;
  std::size_t attr;
};

// Why removing repeats once, at the end, gives natjoin's rows in natjoin's
// order. Let J_k be the join of the first k named tables with no repeat
// removed, each row tagged with its tuple of positions (one per table) and
// ordered by that tuple, lexicographically: left row major, right row minor,
// at every step. natjoin's result R_k is claimed to be the first occurrence
// in J_k of each distinct row, in the order of those first occurrences.
// For k = 1 nothing is removed (a single named table is written as it
// stands, and the script does not remove repeats then either). For a step,
// a row v of the join of R_k with table k+1 is a left row u (a prefix of v)
// and a right row w, and whether u and w join depends only on their values.
// So the first occurrence of v in J_{k+1} pairs the first occurrence of u in
// J_k (the smallest left tuple) with the first row of table k+1 that equals
// w (the smallest right position among those): exactly the pair natjoin
// keeps, as R_k holds the first occurrence of u and natjoin reads the right
// table's first occurrences. natjoin's step emits its pairs left row major,
// right row minor, which is the order of their tuples, and removes later
// repeats; so R_{k+1} is the first occurrence of each distinct row of
// J_{k+1}, in their order. Hence one ROW_NUMBER() per distinct line,
// ordered by the position tuple, keeps natjoin's rows, and ordering by that
// tuple gives natjoin's order. (Values hold no comma, so two rows are equal
// exactly when their lines are.)
//
// The shared attributes are found here on their own, not by the join
// engine's code, on purpose: the script checks natjoin's result, and a
// fault in the engine's rule must not pass into the check.
std::string joinselect(const Store& store, const std::vector<std::int64_t>& order) {
  const auto table = [&](std::size_t instance) -> const Table& {
    return store.tables[static_cast<std::size_t>(order[instance - 1])];
  };
  const auto column = [&](const Source& p) {
    return numbered('s', p.instance).append(".").append(sqlname(columnname(table(p.instance), p.attr)));
  };
  std::vector<Source> result;
  std::vector<std::string> conditions;
  for (std::size_t a = 0; a < table(1).attrs.size(); ++a) result.push_back({1, a});
  for (std::size_t k = 2; k <= order.size(); ++k) {
    const Table& right = table(k);
    std::unordered_map<std::string_view, std::vector<std::size_t>> positions;  // of each right attribute
    for (std::size_t b = 0; b < right.attrs.size(); ++b) positions[right.attrs[b].text].push_back(b);
    std::vector<bool> shared(right.attrs.size(), false);
    for (std::size_t a = 0, left = result.size(); a < left; ++a) {
      const auto found = positions.find(table(result[a].instance).attrs[result[a].attr].text);
      if (found == positions.end()) continue;
      for (const std::size_t b : found->second) {
        conditions.push_back(column(result[a]) + " = " + column({k, b}));
        shared[b] = true;
      }
    }
    for (std::size_t b = 0; b < right.attrs.size(); ++b)
      if (!shared[b]) result.push_back({k, b});
  }
  std::vector<std::string> columns;
  for (const Source& p : result) columns.push_back(column(p));
  const std::string line = balanced(columns, " || ',' || ");
  std::string from;
  std::string positions;
  std::string tuple;
  for (std::size_t k = 1; k <= order.size(); ++k) {
    const std::string s = numbered('s', k);
    from.append(k > 1 ? ", " : "").append(tablename(order[k - 1])).append(" AS ").append(s);
    positions.append(", ").append(s).append(".").append(sqlname("pos")).append(" AS ").append(numbered('p', k));
    tuple.append(k > 1 ? ", " : "").append(numbered('p', k));
  }
  if (order.size() == 1) return "SELECT " + line + " AS line\nFROM " + from + "\nORDER BY s1." + sqlname("pos");
  const std::string where = conditions.empty() ? "" : "\n    WHERE " + balanced(conditions, "\n      AND ");
  return "SELECT line FROM (\n  SELECT line, " + tuple + ", ROW_NUMBER() OVER (PARTITION BY line ORDER BY " + tuple +
         ") AS copy\n  FROM (\n    SELECT " + line + " AS line" + positions + "\n    FROM " + from + where +
         "\n  ) AS combined\n) AS numbered\nWHERE copy = 1\nORDER BY " + tuple;
}

// The statements that load a table's CSV file.
std::string loadtable(Dialect dialect, std::int64_t t, const Table& table) {
  const std::vector<std::string> names = columnnames(table);
  std::string columns;
  switch (dialect) {
    case Dialect::sqlite:
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqlname(names[c]) + (c ? " TEXT" : " INTEGER");
      return "CREATE TABLE " + tablename(t) + " (" + columns + ");\n.import --csv --skip 1 " + csvname(t) + " " +
             tablename(t) + "\n";
    case Dialect::duckdb:
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqltext(names[c]) + ": " + (c ? "'VARCHAR'" : "'BIGINT'");
      return "CREATE TABLE " + tablename(t) + " AS SELECT * FROM read_csv(" + sqltext(csvname(t)) +
             ", header = true, delim = ',', quote = '\"', escape = '\"', auto_detect = false, "
             "allow_quoted_nulls = false, columns = {" +
             columns + "});\n";
    case Dialect::postgres:
      // A temporary table, gone with the session: scripts may run one after
      // another in one database. \copy reads the file on the client's side.
      for (std::size_t c = 0; c < names.size(); ++c)
        columns += (c ? ", " : "") + sqlname(names[c]) + (c ? " text" : " bigint");
      return "CREATE TEMP TABLE " + tablename(t) + " (" + columns + ");\n\\copy " + tablename(t) + " FROM " +
             sqltext(csvname(t)) + " WITH (FORMAT csv, HEADER true)\n";
  }
  return {};
}

}  // namespace

bool carries(Dialect dialect, std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  return dialect == Dialect::sqlite || isutf8(text);
}

std::vector<std::int64_t> exportedtables(const std::vector<std::int64_t>& order) {
  std::vector<std::int64_t> tables = order;
  std::ranges::sort(tables);
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  return tables;
}

std::string csvname(std::int64_t t) { return tablename(t) + ".csv"; }

std::string joinscript(Dialect dialect, const Store& store, const std::vector<std::int64_t>& order) {
  const char* const engine = dialect == Dialect::sqlite   ? "sqlite3"
                             : dialect == Dialect::duckdb ? "DuckDB"
                                                          : "PostgreSQL's psql";
  std::string script = "-- The join natjoin computes, for " + std::string(engine) +
                       ". Run it in the directory that holds it and the tables' CSV files; it\n"
                       "-- writes to result.txt the rows natjoin writes after its result(...) line.\n"
                       "-- Columns: each table's row position (\"pos\"), then its attributes by position and\n"
                       "-- identity (the declaration without blanks). Every value is text, compared exactly.\n";
  if (dialect == Dialect::sqlite) script += ".bail on\nPRAGMA temp_store = FILE;\n";
  if (dialect == Dialect::postgres)
    script += "\\set ON_ERROR_STOP on\nSET client_encoding = 'UTF8';\nSET client_min_messages = warning;\n";
  for (const std::int64_t t : exportedtables(order)) script += loadtable(dialect, t, store.table(t));
  const std::string select = joinselect(store, order);
  switch (dialect) {
    case Dialect::sqlite:
      return script + ".headers off\n.mode list\n.output result.txt\n" + select + ";\n.output stdout\n";
    case Dialect::duckdb:
      return script + "COPY (\n" + select + "\n) TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');\n";
    case Dialect::postgres:
      return script + "\\pset format unaligned\n\\pset tuples_only on\n\\pset footer off\n\\o result.txt\n" + select +
             ";\n\\o\n";
  }
  return script;
}

bool writeexport(const SysIo& io, const Tuning& tuning, const std::string& dir, Dialect dialect, const Store& store,
                 const std::vector<std::int64_t>& order) {
  for (const std::int64_t t : exportedtables(order))
    if (!writecsv(io, tuning, dir + "/" + csvname(t), store.table(t))) return false;
  OutFile out(io, tuning);
  if (!out.open((dir + "/" + std::string(scriptname)).c_str())) return false;
  out.put(joinscript(dialect, store, order));
  return out.close();
}

}  // namespace natjoin
