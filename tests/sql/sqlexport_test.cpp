// Tests of the export's parts: which texts each engine carries, and the
// scripts' statements for each dialect. (Whether the engines then give
// natjoin's rows is tested against the real engines, in sql_test.cpp.)
#include "sqlexport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(Carries, NoEngineANulByteAndDuckdbAndPostgresOnlyUtf8) {
  struct Case {
    std::string text;
    bool sqlite;
    bool duckdb;
  };
  const Case cases[] = {
      {"", true, true},
      {"plain, \"quoted\" 'text' \t\r", true, true},
      {std::string("a\0b", 3), false, false},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, true},  // two, three and four bytes
      {"\xf4\x8f\xbf\xbf", true, true},                        // the last code point
      {"\xff", true, false},
      {"\xc3", true, false},              // cut short
      {"\xe2\x82", true, false},          // cut short
      {"\xc0\x80", true, false},          // a NUL in two bytes
      {"\xe0\x80\xaf", true, false},      // "/" in three bytes
      {"\xed\xa0\x80", true, false},      // a surrogate
      {"\xf4\x90\x80\x80", true, false},  // past the last code point
      {"\x80", true, false},              // a continuation byte alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(carries(Dialect::sqlite, c.text), c.sqlite);
    EXPECT_EQ(carries(Dialect::duckdb, c.text), c.duckdb);
    EXPECT_EQ(carries(Dialect::postgres, c.text), c.duckdb);
  }
}

// Whether `script` holds `lines` as consecutive whole lines.
::testing::AssertionResult holds(const std::string& script, const std::string& lines) {
  if (("\n" + script).find("\n" + lines + "\n") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no lines\n" << lines << "\nin\n" << script;
}

TEST(JoinScript, LoadsTextColumnsJoinsOnSharedAttributesAndKeepsFirstOccurrences) {
  Store store;
  testing::addtable(store, "R", {"aint", "bchar"}, {{"1", "x"}});
  testing::addtable(store, "S", {"aint", "dint"}, {{"1", "10"}});
  testing::addtable(store, "T", {"\"q\"", "bchar"}, {{"1", "10"}});
  const std::string join =
      "SELECT line FROM (\n"
      "  SELECT line, p1, p2, ROW_NUMBER() OVER (PARTITION BY line ORDER BY p1, p2) AS copy\n"
      "  FROM (\n"
      "    SELECT s1.\"1:aint\" || ',' || s1.\"2:bchar\" || ',' || s2.\"2:dint\" AS line, s1.\"pos\" AS p1, "
      "s2.\"pos\" AS p2\n"
      "    FROM t1 AS s1, t2 AS s2\n"
      "    WHERE s1.\"1:aint\" = s2.\"1:aint\"\n"
      "  ) AS combined\n"
      ") AS numbered\n"
      "WHERE copy = 1\n"
      "ORDER BY p1, p2";
  const std::string sqlite = joinscript(Dialect::sqlite, store, {0, 1});
  EXPECT_TRUE(holds(sqlite, ".bail on\nPRAGMA temp_store = FILE;"));
  EXPECT_TRUE(holds(sqlite,
                    "CREATE TABLE t1 (\"pos\" INTEGER, \"1:aint\" TEXT, \"2:bchar\" TEXT);\n"
                    ".import --csv --skip 1 t1.csv t1\n"
                    "CREATE TABLE t2 (\"pos\" INTEGER, \"1:aint\" TEXT, \"2:dint\" TEXT);\n"
                    ".import --csv --skip 1 t2.csv t2\n"
                    ".headers off\n.mode list\n.output result.txt\n" +
                        join + ";\n.output stdout"));
  const std::string duckdb = joinscript(Dialect::duckdb, store, {0, 1});
  const std::string csv =
      "header = true, delim = ',', quote = '\"', escape = '\"', auto_detect = false, allow_quoted_nulls = false";
  EXPECT_TRUE(holds(duckdb, "CREATE TABLE t1 AS SELECT * FROM read_csv('t1.csv', " + csv +
                                ", columns = {'pos': 'BIGINT', '1:aint': 'VARCHAR', '2:bchar': 'VARCHAR'});\n"
                                "CREATE TABLE t2 AS SELECT * FROM read_csv('t2.csv', " +
                                csv +
                                ", columns = {'pos': 'BIGINT', '1:aint': 'VARCHAR', '2:dint': 'VARCHAR'});\n"
                                "COPY (\n" +
                                join + "\n) TO 'result.txt' (FORMAT csv, HEADER false, QUOTE '', ESCAPE '');"));
  const std::string postgres = joinscript(Dialect::postgres, store, {0, 1});
  EXPECT_TRUE(holds(postgres,
                    "\\set ON_ERROR_STOP on\nSET client_encoding = 'UTF8';\nSET client_min_messages = warning;\n"
                    "CREATE TEMP TABLE t1 (\"pos\" bigint, \"1:aint\" text, \"2:bchar\" text);\n"
                    "\\copy t1 FROM 't1.csv' WITH (FORMAT csv, HEADER true)\n"
                    "CREATE TEMP TABLE t2 (\"pos\" bigint, \"1:aint\" text, \"2:dint\" text);\n"
                    "\\copy t2 FROM 't2.csv' WITH (FORMAT csv, HEADER true)\n"
                    "\\pset format unaligned\n\\pset tuples_only on\n\\pset footer off\n\\o result.txt\n" +
                        join + ";\n\\o"));
  // One named table: its rows as they stand, repeats included; quotes in
  // names doubled in identifiers and in DuckDB's texts.
  EXPECT_TRUE(holds(joinscript(Dialect::sqlite, store, {2}),
                    "CREATE TABLE t3 (\"pos\" INTEGER, \"1:\"\"q\"\"\" TEXT, \"2:bchar\" TEXT);\n"
                    ".import --csv --skip 1 t3.csv t3\n"
                    ".headers off\n.mode list\n.output result.txt\n"
                    "SELECT s1.\"1:\"\"q\"\"\" || ',' || s1.\"2:bchar\" AS line\nFROM t3 AS s1\nORDER BY s1.\"pos\";"));
  EXPECT_NE(joinscript(Dialect::duckdb, store, {2}).find("columns = {'pos': 'BIGINT', '1:\"q\"': 'VARCHAR'"),
            std::string::npos);
  // A table named twice is loaded once and joined with itself.
  const std::string twice = joinscript(Dialect::sqlite, store, {0, 2, 0});
  EXPECT_EQ(twice.find("CREATE TABLE t1"), twice.rfind("CREATE TABLE t1"));
  EXPECT_TRUE(holds(twice,
                    "    FROM t1 AS s1, t3 AS s2, t1 AS s3\n"
                    "    WHERE s1.\"2:bchar\" = s2.\"2:bchar\"\n"
                    "      AND s1.\"1:aint\" = s3.\"1:aint\"\n"
                    "      AND s1.\"2:bchar\" = s3.\"2:bchar\""));
}

TEST(ExportedTables, EachNamedTableOnceInDeclarationOrder) {
  EXPECT_EQ(exportedtables({2, 0, 2, 1, 0}), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(csvname(0), "t1.csv");
  EXPECT_EQ(csvname(11), "t12.csv");
}

}  // namespace
}  // namespace natjoin
