// Tests of the SQL scripts' statements for each dialect. (Whether the engines
// then give natjoin's rows is tested against the real engines, in
// sql_test.cpp.)
#include "sql/sqlscript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace natjoin {
namespace {

// Whether `script` holds `lines` as consecutive whole lines.
::testing::AssertionResult holds(const std::string& script, const std::string& lines) {
  // The newline put before the script lets a match begin at its first line, and the one after the
  // lines makes the match end at a line's end, so a statement that only starts or ends like the
  // expected one does not count. The script's last line matches only when a newline closes it.
  if (("\n" + script).find("\n" + lines + "\n") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no lines\n" << lines << "\nin\n" << script;
}

// The plan of joining the tables `order` names in `store`, every attribute a
// field of its own, each file's longest line `longest` bytes.
Plan planof(const Store& store, const std::vector<std::int64_t>& order, std::uint64_t longest = 10) {
  // Tables go in by declaration order, each once however often the order names it. With packing
  // off the compared flags change nothing, so all-false flags will do.
  std::vector<Written> written;
  for (std::size_t t = 0; t < store.tables.size(); ++t)
    if (std::find(order.begin(), order.end(), t) != order.end())
      written.push_back({static_cast<std::int64_t>(t), fieldsof(std::vector<bool>(store.tables[t].attrs.size()), false),
                         store.tables[t].rows.count(), longest});
  return makeplan(store, order, written);
}

TEST(SqlScript, LoadsTextColumnsJoinsOnSharedAttributesAndKeepsFirstOccurrences) {
  Store store;
  testing::addtable(store, "R", {"aint", "bchar"}, {{"1", "x"}});
  testing::addtable(store, "S", {"aint", "dint"}, {{"1", "10"}});
  testing::addtable(store, "T", {"\"q\"", "bchar"}, {{"1", "10"}});
  // The three dialects share this text. It has no closing semicolon because DuckDB wraps it in
  // COPY ( ... ), while the other two add their own. Rows with the same line form one partition,
  // numbered by their positions in the tables, so nth = 1 keeps the earliest and the outer ORDER
  // BY restores the join's order.
  const std::string join =
      "SELECT line FROM (\n"
      "  SELECT line, p1, p2, ROW_NUMBER() OVER (PARTITION BY line ORDER BY p1, p2) AS nth\n"
      "  FROM (\n"
      "    SELECT s1.\"1:aint\" || ',' || s1.\"2:bchar\" || ',' || s2.\"2:dint\" AS line, s1.\"pos\" AS p1, "
      "s2.\"pos\" AS p2\n"
      "    FROM t1 AS s1, t2 AS s2\n"
      "    WHERE s1.\"1:aint\" = s2.\"1:aint\"\n"
      "  ) AS combined\n"
      ") AS numbered\n"
      "WHERE nth = 1\n"
      "ORDER BY p1, p2";
  const std::string sqlite = sqlscript(Dialect::sqlite, planof(store, {0, 1}));
  EXPECT_TRUE(holds(sqlite, ".bail on\nPRAGMA temp_store = FILE;"));
  // The table exists before .import runs, so the shell would take the CSV's header for a row
  // without --skip 1. Dropping the table first keeps a second run on the same database from adding
  // to the old rows.
  EXPECT_TRUE(holds(sqlite,
                    "DROP TABLE IF EXISTS t1;\n"
                    "CREATE TABLE t1 (\"pos\" INTEGER, \"1:aint\" TEXT, \"2:bchar\" TEXT);\n"
                    ".import --csv --skip 1 t1.csv t1\n"
                    "DROP TABLE IF EXISTS t2;\n"
                    "CREATE TABLE t2 (\"pos\" INTEGER, \"1:aint\" TEXT, \"2:dint\" TEXT);\n"
                    ".import --csv --skip 1 t2.csv t2\n"
                    ".headers off\n.mode list\n.output result.txt\n" +
                        join + ";\n.output stdout"));
  const std::string duckdb = sqlscript(Dialect::duckdb, planof(store, {0, 1}));
  // With allow_quoted_nulls on, DuckDB would read a quoted empty value as NULL, which would turn
  // the whole concatenated line into NULL and match nothing in the join.
  const std::string csv =
      "header = true, delim = ',', quote = '\"', escape = '\"', auto_detect = false, allow_quoted_nulls = false";
  // The empty QUOTE and ESCAPE make COPY write each line bare; as a CSV field holding commas it
  // would otherwise be put between quotes.
  EXPECT_TRUE(holds(duckdb, "CREATE OR REPLACE TABLE t1 AS SELECT * FROM read_csv('t1.csv', " + csv +
                                ", columns = {'pos': 'BIGINT', '1:aint': 'VARCHAR', '2:bchar': 'VARCHAR'});\n"
                                "CREATE OR REPLACE TABLE t2 AS SELECT * FROM read_csv('t2.csv', " +
                                csv +
                                ", columns = {'pos': 'BIGINT', '1:aint': 'VARCHAR', '2:dint': 'VARCHAR'});\n"
                                "COPY (\n" +
                                join + "\n) TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');"));
  const std::string postgres = sqlscript(Dialect::postgres, planof(store, {0, 1}));
  // The pg_temp prefix limits the DROP to this session's temporary tables, so a permanent t1 in
  // the user's database stays. The message level hides the notice PostgreSQL gives when there is
  // nothing to drop.
  EXPECT_TRUE(holds(postgres,
                    "\\set ON_ERROR_STOP on\nSET client_encoding = 'UTF8';\nSET client_min_messages = warning;\n"
                    "DROP TABLE IF EXISTS pg_temp.t1;\n"
                    "CREATE TEMP TABLE t1 (\"pos\" bigint, \"1:aint\" text, \"2:bchar\" text);\n"
                    "\\copy t1 FROM 't1.csv' WITH (FORMAT csv, HEADER true)\n"
                    "DROP TABLE IF EXISTS pg_temp.t2;\n"
                    "CREATE TEMP TABLE t2 (\"pos\" bigint, \"1:aint\" text, \"2:dint\" text);\n"
                    "\\copy t2 FROM 't2.csv' WITH (FORMAT csv, HEADER true)\n"
                    "\\pset format unaligned\n\\pset tuples_only on\n\\pset footer off\n\\o result.txt\n" +
                        join + ";\n\\o"));
  // One named table: its rows as they stand, repeats included; quotes in
  // names doubled in identifiers and in DuckDB's texts.
  EXPECT_TRUE(holds(sqlscript(Dialect::sqlite, planof(store, {2})),
                    "CREATE TABLE t3 (\"pos\" INTEGER, \"1:\"\"q\"\"\" TEXT, \"2:bchar\" TEXT);\n"
                    ".import --csv --skip 1 t3.csv t3\n"
                    ".headers off\n.mode list\n.output result.txt\n"
                    "SELECT s1.\"1:\"\"q\"\"\" || ',' || s1.\"2:bchar\" AS line\nFROM t3 AS s1\nORDER BY s1.\"pos\";"));
  // Here the column name is a single-quoted text, where a double quote stands as it is, unlike in
  // the identifier above.
  EXPECT_NE(sqlscript(Dialect::duckdb, planof(store, {2})).find("columns = {'pos': 'BIGINT', '1:\"q\"': 'VARCHAR'"),
            std::string::npos);
  // A table named twice is loaded once and joined with itself.
  const std::string twice = sqlscript(Dialect::sqlite, planof(store, {0, 2, 0}));
  EXPECT_EQ(twice.find("CREATE TABLE t1"), twice.rfind("CREATE TABLE t1"));
  // An instance's number is its place in the order, a table's its place in the declarations: {0,
  // 2, 0} gives t1, t3, t1 as s1, s2, s3. Each attribute is compared with the first instance that
  // has it, so s3's bchar meets s1's and not s2's.
  EXPECT_TRUE(holds(twice,
                    "    FROM t1 AS s1, t3 AS s2, t1 AS s3\n"
                    "    WHERE s1.\"2:bchar\" = s2.\"2:bchar\"\n"
                    "      AND s1.\"1:aint\" = s3.\"1:aint\"\n"
                    "      AND s1.\"2:bchar\" = s3.\"2:bchar\""));
}

TEST(SqlScript, DuckdbIsToldOfLinesPastItsDefaultLength) {
  // The length comes from planof()'s argument, so a one-byte value is enough to test both sides of
  // the limit.
  Store store;
  testing::addtable(store, "R", {"aint"}, {{"1"}});
  EXPECT_EQ(sqlscript(Dialect::duckdb, planof(store, {0}, 2000000)).find("max_line_size"), std::string::npos);
  EXPECT_NE(sqlscript(Dialect::duckdb, planof(store, {0}, 2000001)).find(", max_line_size = 2000001, "),
            std::string::npos);
}

TEST(SqlScript, LongChainsAreBalanced) {
  // 200 attributes: the line and the conditions as parenthesised halves,
  // never a chain of more than 64 terms.
  Store store;
  std::vector<std::string> attrs;
  for (int i = 0; i < 200; ++i) attrs.push_back("a" + std::to_string(i));
  testing::addtable(store, "R", attrs, {});
  testing::addtable(store, "S", attrs, {});
  // Both tables have the same attributes, so the line takes all 200 from s1, and the WHERE has 200
  // conditions.
  const std::string script = sqlscript(Dialect::sqlite, planof(store, {0, 1}));
  const std::size_t line = script.find("    SELECT ");
  const std::string select = script.substr(line, script.find(" AS line", line) - line);
  // 200 terms split into 100 and 100, still more than 64, and then into 50s: hence two opening
  // parentheses, and a border between a49 and a50.
  EXPECT_TRUE(select.starts_with("    SELECT ((s1.\"1:a0\" || ',' || ")) << select.substr(0, 80);
  EXPECT_NE(select.find("s1.\"50:a49\") || ',' || (s1.\"51:a50\""), std::string::npos);
  EXPECT_NE(script.find("    WHERE ((s1.\"1:a0\" = s2.\"1:a0\"\n      AND "), std::string::npos);
  // No run of more than 64 terms between parentheses.
  std::size_t longest = 0;
  std::size_t run = 0;
  // A parenthesis ends a run and each || lengthens it; the extra step skips the second bar so that
  // one operator is not met twice. A group of 50 terms has 49 gaps of two ||, a run of 98.
  for (std::size_t at = 0; (at = select.find_first_of("()|", at)) != std::string::npos; ++at) {
    if (select[at] == '|' && select.compare(at, 2, "||") == 0) {
      ++run;
      ++at;
    } else {
      longest = std::max(longest, run);
      run = 0;
    }
  }
  // The run after the last parenthesis is not yet in longest, so it is compared here.
  EXPECT_LE(std::max(longest, run), 2u * 64);  // a term and its ',' are two ||
}

}  // namespace
}  // namespace natjoin
