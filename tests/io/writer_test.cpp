// Tests of the output file: display texts, the result section, and the echo
// made from pieces of any size.
#include "io/writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/join.h"
#include "io/query.h"
#include "testutil.h"

namespace natjoin {
namespace {

// A declaration without blanks gets one put before each "int" or "char" in it, even inside a name:
// "printchar" becomes "pr int char". Where blanks separate words, the first gap is kept as one
// blank and later ones vanish, so "a b c" becomes "a bc" and "print char" stays whole. Tabs are
// not blanks, "date" is not split off, and case matters.
TEST(DisplayText, ShowsEachDeclarationOnce) {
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
  for (const auto& [declaration, shown] : cases)
    EXPECT_EQ(displaytext(declaration), shown) << '"' << declaration << '"';
}

TEST(WriteResult, HeadLineRowsAndFinalEmptyLine) {
  Store store;
  testing::addtable(store, "R", {"aint", "b char", "c"}, {{"1", "x y", ""}, {"2", "", "z"}});
  testing::addtable(store, "E", {"ddate"}, {});
  const testing::TempDir dir;
  // Runs a query from its text to the bytes on disk. The file is closed before it is read back,
  // since output is buffered until then. The store is captured by reference, so table M, added
  // later, is visible to the last call.
  const auto written = [&](std::string_view query) {
    Join join;
    join.joinorder = parsequery(query, store);
    startresult(store, join);
    OutFile out(systemio(), Tuning{});
    EXPECT_TRUE(out.open(dir.file("out").c_str()));
    ResultWriter writer(out, store);
    writer.all(join.result);
    writer.end();
    EXPECT_TRUE(out.close());
    return testing::slurp(dir.file("out"));
  };
  EXPECT_EQ(written("q(R)"), "\nresult(a int, b char, c)\n1,x y,\n2,,z\n\n");
  // A result without rows still has its head line and the final empty line.
  EXPECT_EQ(written("q(E)"), "\nresult(ddate)\n\n");

  // A table written as it is stored gets its row numbers part by part.
  testing::Table many;
  std::string expected = "\nresult(n)\n";
  for (std::size_t r = 0; r < 140'000; ++r) {
    many.push_back({std::to_string(r)});
    expected += std::to_string(r) + "\n";
  }
  testing::addtable(store, "M", {"n"}, many);
  EXPECT_TRUE(written("q(M)") == expected + "\n");  // a diff of such texts takes minutes
}

TEST(Echo, RepeatsTheInputFromPiecesOfAnySize) {
  std::vector<std::string> inputs = {
      "",
      "q(R)",
      "q(R)\r\n",
      "q(R)\nignored",
      "q(R)\n\nR(a)\n1\n",
      "q(R)\r\nx\r\nR(a)\r\n1\r\n\r\n",
      "q\n\na\rb\n\r\r\nlast\r",
      "q\n\nlast without line end",
      "q\r\r\n2\r\n\r",
  };
  std::mt19937 random(42);
  // Four letters, half of them line end bytes, make runs of "\r" and "\n" frequent; the fixed seed
  // makes a failure repeatable.
  for (int i = 0; i < 200; ++i) {
    std::string text(random() % 40, ' ');
    for (char& c : text) c = "ab\r\n"[random() % 4];
    inputs.push_back(text);
  }
  const testing::TempDir dir;
  for (const std::string& input : inputs) {
    // Pieces of one byte put the two bytes of each "\r\n" into separate calls, so the echo must
    // remember a "\r" between them; 1000 exceeds each input here and feeds it whole.
    for (const std::size_t piece : {1, 2, 3, 7, 1000}) {
      SCOPED_TRACE(::testing::Message() << "piece " << piece << ", input \"" << input << '"');
      OutFile out(systemio(), Tuning{});
      ASSERT_TRUE(out.open(dir.file("out").c_str()));
      Echo echo(out);
      for (std::size_t at = 0; at < input.size(); at += piece)
        EXPECT_TRUE(echo.feed(std::string_view(input).substr(at, piece)));
      // An empty piece marks the end of the input, which lets the echo finish a last line without
      // a line end.
      EXPECT_TRUE(echo.feed({}));
      EXPECT_TRUE(out.close());
      ASSERT_EQ(testing::slurp(dir.file("out")), testing::echoof(input));
    }
  }
}

}  // namespace
}  // namespace natjoin
