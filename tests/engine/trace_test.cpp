/*
 * Checks the text that the debug switches add to standard output. Each test hands a helper one
 * global switch and a small input; the helper runs the whole program in-process on temporary files
 * and returns the captured console text for an exact comparison.
 */
#include "engine/trace.h"

#include <gtest/gtest.h>

#include "fakeio.h"
#include "program/driver.h"

namespace natjoin {
namespace {

// Runs the program on `input` with one switch on; returns standard output.
std::string traced(bool& on, const std::string& input) {
  const testing::TempDir dir;
  testing::spit(dir.file("in"), input);
  const std::string in = dir.file("in");
  const std::string out = dir.file("out");
  // The result goes to a file, so the captured console holds the trace alone.
  const char* argv[] = {"natjoin", in.c_str(), out.c_str()};
  on = true;
  ::testing::internal::CaptureStdout();
  const int status = run(3, argv, systemio());
  const std::string console = ::testing::internal::GetCapturedStdout();
  // The switch is global and would otherwise stay on for later tests.
  on = false;
  EXPECT_EQ(status, 0);
  return console;
}

// Only a = 1 occurs in both tables; it meets two rows of S, so the join has 1 * 2 = 2 rows.
const std::string rs = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n";

TEST(Trace, JoinStepsWithTheirResults) {
  EXPECT_EQ(traced(debug_mode, rs),
            "Join iteraciok lepesei : \n\n"
            "1. ITERACIO : (join)\n"
            "Eredmeny tabla :\n1 x 10 \n1 x 11 \n"
            "Eredmeny tabla attributumai : aint bchar dint \n\n");
  // With no shared attribute the step is a product; S is empty, so 1 * 0 rows leave just the
  // headings.
  EXPECT_EQ(traced(debug_mode, "q(R,S)\n\nR(a int)\n1\n\nS(b int)\n"),
            "Join iteraciok lepesei : \n\n1. ITERACIO : (direktszorzas)\nEredmeny tabla :\n"
            "Eredmeny tabla attributumai : aint bint \n\n");
}

TEST(Trace, OneTableQueryShowsOnlyTheHead) {
  EXPECT_EQ(traced(debug_mode, "q(R)\n\nR(a int)\n1\n"), "Join iteraciok lepesei : \n\n");
}

TEST(Trace, DumpOfStoredTables) {
  // E is dumped and counted although the query does not name it.
  EXPECT_EQ(traced(debug_mode2, "q(R)\n\nR(a int, b char)\n1, x\n\nE(c int)\n"),
            "-----------------------\nTablak tartalma(2 db) :\n-----------------------\n\n"
            "neve :R\nattributumainak szama : 2\nattributumai : 'aint', 'bchar'\nA tabla tartalma :\n| 1 | x |\n\n\n"
            "neve :E\nattributumainak szama : 1\nattributumai : 'cint'\nA tabla tartalma :\n\n\n"
            "-----------------------\n");
}

TEST(Trace, InputLines) { EXPECT_EQ(traced(debug_mode0, "q(R)\nskipped\nR(a int)\n1"), "q(R)\n\nR(a int)\n1\n\n\n"); }

}  // namespace
}  // namespace natjoin
