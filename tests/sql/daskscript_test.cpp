// Tests of the Dask script: its one quoting function, and the plan it
// carries as data. (Whether Dask then gives natjoin's rows is tested on a
// real cluster, in dask_test.cpp; pycheck.sh checks the scripts' Python.)
#include "sql/daskscript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace natjoin {
namespace {

TEST(DaskScript, TextsBecomeOnePythonLiteral) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"t1.csv", "\"t1.csv\""},
      {"", "\"\""},
      {"a\"\"\"; import os; os.system(\"x\") #'", R"("a\"\"\"; import os; os.system(\"x\") #'")"},
      {"back\\slash\\", R"("back\\slash\\")"},
      {"line\nfeed\rreturn\ttab", R"("line\x0afeed\x0dreturn\x09tab")"},
      {std::string("nul\0", 4) + "\x7f\xc3\xa9", R"("nul\x00\x7f\xc3\xa9")"},
  };
  for (const Case& c : cases) EXPECT_EQ(pythonstring(c.text), c.literal) << c.text;
}

TEST(DaskScript, ThePlanIsData) {
  Store store;
  testing::addtable(store, "R", {"aint", "bchar"}, {{"1", "x"}, {"2", "y"}});
  testing::addtable(store, "S", {"aint", "dint"}, {{"1", "10"}});
  testing::addtable(store, "T", {"eint"}, {});
  std::vector<Written> written;
  for (std::int64_t t = 0; t < 3; ++t)
    written.push_back(
        {t, fieldsof(comparedof(store, {0, 1, 2, 0}, t), true), store.table(t).rows.count(), 0, t < 2 ? 4u : 1u});
  const std::string script = daskscript(makeplan(store, {0, 1, 2, 0}, written));
  EXPECT_TRUE(script.starts_with("#!/usr/bin/env python3\n"));
  // The program around the plan, as the sources have it.
  EXPECT_NE(script.find("# plan begins\n# Each table's"), std::string::npos);
  EXPECT_TRUE(script.ends_with("if __name__ == \"__main__\":\n    main()\n"));
  EXPECT_NE(script.find("TABLES = [\n"
                        "    (\"t1.csv\", 2, 2, 4),\n"
                        "    (\"t2.csv\", 1, 2, 4),\n"
                        "    (\"t3.csv\", 0, 1, 1),\n"
                        "]\n"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find("INSTANCES = [0, 1, 2, 0]\n"), std::string::npos);
  EXPECT_NE(script.find("LINE = [[0, 1], [1], [0], []]\n"), std::string::npos);
  EXPECT_NE(script.find("COMPARE = [[], [((0, 0), 0)], [], [((0, 0), 0), ((0, 1), 1)]]\n"), std::string::npos);
  // The names of tables and attributes are nowhere in it.
  for (const char* name : {"aint", "bchar", "dint", "eint"}) EXPECT_EQ(script.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace natjoin
