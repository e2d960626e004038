// Tests of the export's checks: which texts each engine carries, and which
// tables an export writes. (The files it writes are tested by whole runs, in
// sqldriver_test.cpp, and through the real engines, in sql_test.cpp.)
#include "sql/sqlexport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace natjoin {
namespace {

TEST(Carries, NoEngineANulByteAndDuckdbAndPostgresOnlyUtf8) {
  struct Case {
    std::string text;
    bool anybytes;  // sqlite3 and Dask
    bool utf8;      // DuckDB and PostgreSQL
  };
  const Case cases[] = {
      {"", true, true},
      {"plain, \"quoted\" 'text' \t\r", true, true},
      {std::string("a\0b", 3), false, false},
      {std::string("long enough for a word at a time\0", 33), false, false},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, true},  // two, three and four bytes
      {"\xf4\x8f\xbf\xbf", true, true},                        // the last code point
      {"\xff", true, false},
      {"eight ascii bytes, then \xff", true, false},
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
    EXPECT_EQ(carries(Dialect::sqlite, c.text), c.anybytes);
    EXPECT_EQ(carries(Dialect::dask, c.text), c.anybytes);
    EXPECT_EQ(carries(Dialect::duckdb, c.text), c.utf8);
    EXPECT_EQ(carries(Dialect::postgres, c.text), c.utf8);
  }
}

TEST(ExportedTables, EachNamedTableOnceInDeclarationOrder) {
  EXPECT_EQ(exportedtables({2, 0, 2, 1, 0}), (std::vector<std::int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace natjoin
