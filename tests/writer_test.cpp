/*
 * Pins the result writer's output byte for byte: first how one attribute declaration is shown,
 * then a whole result, taken from stored tables through query and join into a file and read back.
 */
#include "writer.h"

#include <gtest/gtest.h>

#include "fakeio.h"
#include "testutil.h"

namespace natjoin {
namespace {

TEST(DisplayText, ShowsEachDeclarationOnce) {
  // With a space inside, the text splits at the first one and later spaces go: "a b c" gives "a
  // bc". With none, "int" and "char" get a space before them wherever they stand, so "printchar"
  // gives "pr int char".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a int", "a int"},
      {"a  int", "a int"},
      {"  a int  ", "a int"},
      {"n char(20)", "n char(20)"},
      {"n char (20)", "n char(20)"},
      {"kor int", "kor int"},
      {"pint int", "pint int"},
      {"print char", "print char"},
      {"d date", "d date"},
      {"a b c", "a bc"},
      {"aint", "a int"},
      {"korint", "kor int"},
      {"bchar", "b char"},
      {"printchar", "pr int char"},
      {"intx", " intx"},
      {"ddate", "ddate"},
      {"aINT", "aINT"},
      {"", ""},
      {"   ", ""},
      {"a\tint", "a\t int"},
  };
  for (const auto& [declaration, shown] : cases) EXPECT_EQ(displaytext(declaration), shown) << '"' << declaration << '"';
}

TEST(WriteResult, HeadLineRowsAndFinalEmptyLine) {
  Store store;
  testing::addtable(store, "R", {"aint", "b char", "c"}, {{"1", "x y", ""}, {"2", "", "z"}});
  testing::addtable(store, "E", {"ddate"}, {});
  const testing::TempDir dir;
  const auto written = [&](std::string_view query) {
    Join join;
    parsequery(query, store, join);
    startresult(store, join);
    OutFile out(systemio());
    EXPECT_TRUE(out.open(dir.file("out").c_str()));
    writeresult(out, store, join.result);
    // Closed before reading back, so that buffered output is in the file.
    EXPECT_TRUE(out.close());
    return testing::slurp(dir.file("out"));
  };
  EXPECT_EQ(written("q(R)"), "\nresult(a int, b char, c)\n1,x y,\n2,,z\n\n");
  // Both queries write the same path, so this shorter text also shows that opening discards the
  // earlier result.
  EXPECT_EQ(written("q(E)"), "\nresult(ddate)\n\n");
}

}  // namespace
}  // namespace natjoin
