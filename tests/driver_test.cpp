/*
 * Calls run() on an input file in a temporary directory and checks its exit status, its messages
 * on standard error, the output file and the input file it leaves behind. Faults are set through a
 * global that the faulty io consults, and SetUp clears it, so a test sets its faults after SetUp
 * and before the run. The tests of two readers run the same input twice, first with one reader for
 * reference and then with two, and expect equal results. The seeks recorded in testing::tail show
 * where the second reader went.
 */
#include "driver.h"

#include <gtest/gtest.h>

#include "fakeio.h"

namespace natjoin {
namespace {

using testing::faults;

// The last line has no line end; the run appends one to the file.
constexpr std::string_view input = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12";
// The input echoed, then the result. Only a = 1 is in both tables, so R's row 1,x meets S's 10 and
// 11, while 2 and 3 find no partner.
constexpr std::string_view output =
    "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n\n"
    "result(a int, b char, d int)\n1,x,10\n1,x,11\n\n";

class RunTest : public ::testing::Test {
 protected:
  // Tests also call this themselves between runs, to drop the last run's faults and seeks and to
  // undo the line end it appended to the input.
  void SetUp() override {
    faults = {};
    testing::tail.reset();
    testing::spit(in, std::string(input));
  }
  void TearDown() override { faults = {}; }

  // The tests pass 1 to have two readers and UINT64_MAX to have one.
  int runnatjoin(std::uint64_t splitfrom = NATJOIN_SPLIT_FROM) {
    const char* argv[] = {"natjoin", in.c_str(), out.c_str()};
    ::testing::internal::CaptureStderr();
    const int status = run(3, argv, testing::faultyio(), splitfrom);
    // Overwritten by each run, so a test that compares two runs copies the messages in between.
    messages = ::testing::internal::GetCapturedStderr();
    return status;
  }

  // Declared before in and out, whose initialisers use it.
  testing::TempDir dir;
  std::string in = dir.file("input.txt");
  std::string out = dir.file("output.txt");
  std::string messages;
};

TEST_F(RunTest, FailuresOfTheSystemGiveTheirStatusAndMessage) {
  struct Case {
    const char* what;
    void (*fault)();
    int status;
    std::string_view message;
  };
  // Opening for reading and appending the line end give the same message, so only the status, 2 or
  // 4, tells them apart. In the mid-file case three reads of at most 8 bytes cover at most 24
  // bytes, well short of the whole input.
  const Case cases[] = {
      {"input cannot be opened for reading", [] { faults.failreadopen = true; }, 2, "Input file megnyitasa sikertelen!\n"},
      {"line end cannot be appended", [] { faults.failappendwrite = true; }, 4, "Input file megnyitasa sikertelen!\n"},
      {"output write fails", [] { faults.failoutputwrite = true; }, 7, "Output file irasa sikertelen!\n"},
      {"output close fails", [] { faults.failoutputclose = true; }, 7, "Output file irasa sikertelen!\n"},
      {"input read fails", [] { faults.readsbeforefailure = 0; }, 8, "Input file olvasasa sikertelen!\n"},
      {"read fails mid-file", [] { faults.readsbeforefailure = 3, faults.maxread = 8; }, 8, "Input file olvasasa sikertelen!\n"},
      {"memory runs out", [] { faults.throwonread = true; }, 9, "Nincs eleg memoria!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.fault();
    EXPECT_EQ(runnatjoin(), c.status);
    EXPECT_EQ(messages, c.message);
  }
}

TEST_F(RunTest, ShortReadsAndWritesChangeNothing) {
  // At 3 bytes a read, the 16 characters of R's header line take at least six reads, so lines and
  // values are cut anywhere.
  faults.maxread = 3;
  faults.maxwrite = 5;
  EXPECT_EQ(runnatjoin(), 0);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(testing::slurp(out), output);
  EXPECT_EQ(testing::slurp(in), std::string(input) + "\n");
}

TEST_F(RunTest, OutputKeepsTheEchoWhenNoTableIsNamed) {
  testing::spit(in, "eredmeny(X,Y)\n\nR(a int)\n1\n");
  // The query names X and Y but the file holds only R: the status is 5, yet the echo is already
  // written, without a result after it.
  EXPECT_EQ(runnatjoin(), 5);
  EXPECT_EQ(messages, "Nincs a lekerdezesben megnevezett tabla!\n");
  EXPECT_EQ(testing::slurp(out), "eredmeny(X,Y)\n\nR(a int)\n1\n\n");
}

TEST_F(RunTest, EveryRunAppendsOneLineEnd) {
  EXPECT_EQ(runnatjoin(), 0);
  EXPECT_EQ(runnatjoin(), 0);
  // The line end is appended without regard to one already there, so two runs leave two.
  EXPECT_EQ(testing::slurp(in), std::string(input) + "\n\n");
  // The second run echoes the empty line its first run left; nothing else changes.
  const std::size_t echoed = input.size() + 1;
  EXPECT_EQ(testing::slurp(out), std::string(output.substr(0, echoed)) + "\n" + std::string(output.substr(echoed)));
}

// A table block: the header, then `count` rows made by row(i), then an
// empty line.
std::string block(std::string_view header, int count, std::string (*row)(int), std::string_view end = "\n") {
  std::string text = std::string(header) + std::string(end);
  for (int i = 0; i < count; ++i) text += row(i) + std::string(end);
  return text + std::string(end);
}

// The first value repeats every 7 rows, so tables made this way join on it; the second differs in
// each row. Row 8 is "1, v8".
std::string pair(int i) { return std::to_string(i % 7) + ", v" + std::to_string(i); }

std::string late(int i) { return "v" + std::to_string(i) + ", " + std::to_string(i); }

TEST_F(RunTest, TwoReadersReadAsOne) {
  // Each input is read by one reader, then by two, where the second reader
  // takes the lines from the header line nearest the middle of the file,
  // among those between 30% and 70% of it.
  struct Case {
    const char* what;
    std::string input;
    const char* from;  // the header line the second reader starts at; none: nullptr
  };
  const auto one = [](int i) { return std::to_string(i); };
  // Block sizes place the headers. With 66 and 14 rows, S starts at byte 478 of 584, past 70%, so
  // the second reader gets nothing. With 28, 16 and 36 rows, S starts at 214 and T at 334 of 594,
  // and T is nearer the middle.
  const Case cases[] = {
      {"two tables", "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair), "S("},
      {"carriage returns",
       "q(R,S)\r\n\r\n" + block("R(a int, b char)", 40, pair, "\r\n") + block("S(a int, c char)", 40, pair, "\r\n"),
       "S("},
      {"warnings on both sides", "q(R,S)\n\n" + block("R(a int)", 40, pair) + block("S(a int)", 40, pair), "S("},
      {"one table", "q(R)\n\n" + block("R(a int, b char)", 80, pair), nullptr},
      {"no header in between", "q(R,S)\n\n" + block("R(a int, b char)", 66, pair) + block("S(a int, c char)", 14, pair),
       nullptr},
      {"the nearest header after the middle",
       "q(R,S,T)\n\n" + block("R(a int, b char)", 28, pair) + block("S(a int, c char)", 16, pair) +
           block("T(a int, d char)", 36, pair),
       "T("},
      {"the nearest header before the middle",
       "q(R,S,T)\n\n" + block("R(a int, b char)", 36, pair) + block("S(a int, c char)", 16, pair) +
           block("T(a int, d char)", 28, pair),
       "S("},
      {"rows before any header, and rows after a block's end",
       "q(R,S,T)\n\n7, orphan\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 30, pair) +
           "1, late\n2, later\n\n" + block("T(c char, d int)", 15, late),
       "S("},
      {"a data line that is a header", "q(R,f)\n\n" + block("R(a int, b char)", 40, pair).substr(0, 300) + "\n" +
           block("f(1)", 80, one), "f("},
      {"one name on both sides", "q(R)\n\n" + block("R(a int, b char)", 40, pair) + block("R(a int, b char)", 40, pair),
       "R("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    testing::spit(in, c.input);
    const int status = runnatjoin(UINT64_MAX);
    const std::string said = messages;
    const std::string written = testing::slurp(out);

    SetUp();
    testing::spit(in, c.input);
    faults.maxread = 7;
    // A fifth lies before the 30% mark, the earliest place the second reader's lines can start.
    faults.holdfrom = c.input.size() / 5;
    EXPECT_EQ(runnatjoin(1), status);
    EXPECT_EQ(messages, said);
    EXPECT_EQ(testing::slurp(out), written);
    EXPECT_EQ(testing::slurp(in), c.input + "\n");
    // The second seek goes to the lines the second reader takes.
    std::vector<off_t> seeks{static_cast<off_t>((c.input.size() + 1) / 10 * 3)};
    // Searching from the end matters when both blocks are named R: the second one is meant. The 1
    // added steps over the line end before the header.
    if (c.from) seeks.push_back(static_cast<off_t>(c.input.rfind(std::string("\n") + c.from) + 1));
    EXPECT_EQ(testing::tail.seeks, seeks);
  }
}

TEST_F(RunTest, SecondReaderFailuresGiveTheirStatus) {
  const std::string text = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair);
  struct Case {
    const char* what;
    bool throws;
    int status;
    std::string_view message;
  };
  for (const Case& c : {Case{"read fails", false, 8, "Input file olvasasa sikertelen!\n"},
                        Case{"memory runs out", true, 9, "Nincs eleg memoria!\n"}}) {
    SCOPED_TRACE(c.what);
    SetUp();
    testing::spit(in, text);
    faults.maxread = 7;
    faults.holdfrom = text.size() / 5;
    // Byte 292, just short of S's header at 296.
    faults.tailfailsafter = text.size() / 2;
    faults.tailthrows = c.throws;
    EXPECT_EQ(runnatjoin(1), c.status);
    EXPECT_EQ(messages, c.message);
  }
  // When the first reader fails before the second reader's lines, those are
  // never reached: the warnings and the status are the first reader's.
  const std::string warned = "q(R,S)\n\n" + block("R(a int)", 40, pair) + block("S(a int)", 40, pair);
  SetUp();
  testing::spit(in, warned);
  faults.maxread = 7;
  faults.firstfailsfrom = warned.size() / 4;
  // The reference: one reader failing at the same place.
  EXPECT_EQ(runnatjoin(UINT64_MAX), 8);
  const std::string said = messages;
  SetUp();
  testing::spit(in, warned);
  faults.maxread = 7;
  faults.holdfrom = warned.size() / 5;
  faults.firstfailsfrom = warned.size() / 4;
  EXPECT_EQ(runnatjoin(1), 8);
  EXPECT_EQ(messages, said);
  // Without this check the test would also pass if one reader had read everything.
  EXPECT_EQ(testing::tail.seeks.size(), 2u);
  // Where the second reader cannot seek, the first reads everything.
  SetUp();
  testing::spit(in, text);
  const int status = runnatjoin(UINT64_MAX);
  const std::string written = testing::slurp(out);
  SetUp();
  testing::spit(in, text);
  faults.failseek = true;
  EXPECT_EQ(runnatjoin(1), status);
  EXPECT_EQ(testing::slurp(out), written);
}

TEST_F(RunTest, SecondReaderReadsTheFileTheFirstOpened) {
  // Once the input is open, another file takes its name: both readers go on
  // reading the file opened.
  const std::string text = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair);
  // Differs only in S, whose keys become v0, v1 and so on. They match nothing in R, so reading
  // this file would change the result.
  const std::string other = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, late);
  testing::spit(in, text);
  EXPECT_EQ(runnatjoin(UINT64_MAX), 0);
  const std::string written = testing::slurp(out);
  SetUp();
  testing::spit(in, text);
  testing::spit(dir.file("other"), other);
  faults.swapin = dir.file("other");
  faults.maxread = 7;
  faults.holdfrom = text.size() / 5;
  EXPECT_EQ(runnatjoin(1), 0);
  EXPECT_EQ(testing::slurp(out), written);
  // Shows that the second reader did take part.
  EXPECT_EQ(testing::tail.seeks.size(), 2u);
}

}  // namespace
}  // namespace natjoin
