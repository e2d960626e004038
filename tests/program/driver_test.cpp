// Tests of whole runs through faulty system calls: statuses, messages, the
// files left behind, and runs on several threads that read as one.
#include "program/driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "fakeio.h"
#include "testutil.h"

namespace natjoin {
namespace {

using testing::faults;

constexpr std::string_view input =
    "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12";
constexpr std::string_view output =
    "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n\n"
    "result(a int, b char, d int)\n1,x,10\n1,x,11\n\n";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults = {};
    testing::spit(in, input);
  }
  void TearDown() override { faults = {}; }

  int runnatjoin(const Tuning& tuning = {}) {
    const char* argv[] = {"natjoin", in.c_str(), out.c_str()};
    ::testing::internal::CaptureStderr();
    const int status = run(3, argv, testing::faultyio(), tuning);
    messages = ::testing::internal::GetCapturedStderr();
    return status;
  }

  testing::TempDir dir;
  std::string in = dir.file("input.txt");
  std::string out = dir.file("output.txt");
  std::string messages;
};

TEST_F(RunTest, FailuresOfTheSystemGiveTheirStatusAndMessage) {
  const testing::FaultCase cases[] = {
      {"input cannot be opened for reading", [] { faults.failreadopen = true; }, 2,
       "Input file megnyitasa sikertelen!\n"},
      {"line end cannot be appended", [] { faults.failappendwrite = true; }, 4, "Input file megnyitasa sikertelen!\n"},
      {"output write fails", [] { faults.failoutputwrite = true; }, 7, "Output file irasa sikertelen!\n"},
      {"output close fails", [] { faults.failoutputclose = true; }, 7, "Output file irasa sikertelen!\n"},
      {"input read fails", [] { faults.readsbeforefailure = 0; }, 8, "Input file olvasasa sikertelen!\n"},
      {"read fails mid-file", [] { faults.readsbeforefailure = 3, faults.maxread = 8; }, 8,
       "Input file olvasasa sikertelen!\n"},
      {"memory runs out", [] { faults.throwonread = true; }, 9,
       "Nincs eleg memoria!\nTipp: egy sor nem fer a memoriaba; tobb memoria segit (man natjoin, MEMORY)\n"},
  };
  for (const testing::FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::filesystem::remove(out);
    c.fault();
    EXPECT_EQ(runnatjoin(), c.status);
    EXPECT_EQ(messages, c.message);
    // Nothing that could be taken for a result: the output opened and then
    // left empty where the input cannot be read (status 2), else no output.
    const std::optional<std::string> left = testing::slurp(out);
    if (c.status == 2) {
      EXPECT_EQ(left, "");
    } else {
      EXPECT_FALSE(left) << *left;
    }
  }
}

TEST_F(RunTest, AFailedRunEmptiesTheFileALinkNamesAndRemovesTheLink) {
  const std::string target = dir.file("target.txt");
  testing::spit(target, "an earlier result\n");
  std::filesystem::create_symlink(target, out);
  faults.outputwritesbeforefailure = 0;
  EXPECT_EQ(runnatjoin(), 7);
  EXPECT_FALSE(std::filesystem::is_symlink(out));
  EXPECT_EQ(testing::slurp(target), "");
  // A run that succeeds writes through the link, which stays.
  SetUp();
  std::filesystem::create_symlink(target, out);
  EXPECT_EQ(runnatjoin(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(out));
  EXPECT_EQ(testing::slurp(target), output);
}

TEST_F(RunTest, AnInputThatCannotBeWrittenIsReadAsIfItsLineEndWereThere) {
  struct Case {
    const char* what;
    int error;      // of opening the input for appending
    bool readable;  // whether it opens for reading
    int status;
  };
  const Case cases[] = {
      {"a read-only file system", EROFS, true, 0}, {"a file its mode keeps from writing", EACCES, true, 0},
      {"no permission", EPERM, true, 0},           {"neither written nor read", EACCES, false, 4},
      {"another failure", EIO, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::remove(out.c_str());
    faults.appendopenerror = c.error;
    faults.failreadopen = !c.readable;
    EXPECT_EQ(runnatjoin(), c.status);
    EXPECT_EQ(testing::slurp(in), std::string(input)) << "the input is unchanged";
    if (c.status == 0) {
      EXPECT_EQ(messages, "");
      EXPECT_EQ(testing::slurp(out), output);
    } else {
      EXPECT_EQ(messages, "Input file megnyitasa sikertelen!\n");
      EXPECT_FALSE(testing::slurp(out)) << "the output is not made";
    }
  }
}

TEST_F(RunTest, ShortReadsAndWritesChangeNothing) {
  faults.maxread = 3;
  faults.maxwrite = 5;
  EXPECT_EQ(runnatjoin(), 0);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(testing::slurp(out), output);
  EXPECT_EQ(testing::slurp(in), std::string(input) + "\n");
}

TEST_F(RunTest, OutputKeepsTheEchoWhenNoTableIsNamed) {
  testing::spit(in, "eredmeny(X,Y)\n\nR(a int)\n1\n");
  EXPECT_EQ(runnatjoin(), 5);
  EXPECT_EQ(messages,
            "Figyelmeztetes: 1. sor: nincs \"X\" nevu tabla, kimarad!\n"
            "Figyelmeztetes: 1. sor: nincs \"Y\" nevu tabla, kimarad!\n"
            "Nincs a lekerdezesben megnevezett tabla!\n");
  EXPECT_EQ(testing::slurp(out), "eredmeny(X,Y)\n\nR(a int)\n1\n\n");
}

TEST_F(RunTest, EveryRunAppendsOneLineEnd) {
  EXPECT_EQ(runnatjoin(), 0);
  EXPECT_EQ(runnatjoin(), 0);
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

std::string pair(int i) { return std::to_string(i % 7) + ", v" + std::to_string(i); }

std::string late(int i) { return "v" + std::to_string(i) + ", " + std::to_string(i); }

TEST_F(RunTest, ThreadsReadAndJoinAsOne) {
  // Each input is read and joined on one thread, then on 2, 3 and 7, each
  // run five times: the status, messages, output and input must not change,
  // however the readers happen to share the lines.
  const auto one = [](int i) { return std::to_string(i); };
  const std::string cases[] = {
      "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair),
      "q(R,S)\r\n\r\n" + block("R(a int, b char)", 40, pair, "\r\n") + block("S(a int, c char)", 40, pair, "\r\n"),
      "q(R,S)\n\n" + block("R(a int)", 40, pair) + block("S(a int)", 40, pair),
      "q(R)\n\n" + block("R(a int, b char)", 80, pair),
      "q(R,S,T)\n\n" + block("R(a int, b char)", 28, pair) + block("S(a int, c char)", 16, pair) +
          block("T(a int, d char)", 36, pair),
      "q(R,S,T)\n\n7, orphan\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 30, pair) +
          "1, late\n2, later\n\n" + block("T(c char, d int)", 15, late),
      "q(R,f)\n\n" + block("R(a int, b char)", 40, pair).substr(0, 300) + "\n" + block("f(1)", 80, one),
      "q(R)\n\n" + block("R(a int, b char)", 40, pair) + block("R(a int, b char)", 40, pair),
      "q(A,B,C,D,E,F,G)\n" + std::string(400, 'x') + "\n" + block("A(a int)", 9, one) + block("B(b int)", 9, one) +
          block("C(a int, c int)", 9, pair) + block("D(d int)", 3, one) + block("E(e int)", 2, one) +
          block("F(c int)", 9, one) + block("G(g char)", 2, late),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    SetUp();
    testing::spit(in, text);
    const int status = runnatjoin(testing::smalltuning(1));
    const std::string said = messages;
    const std::optional<std::string> written = testing::slurp(out);
    for (const std::size_t threads : {2, 3, 7})
      for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(threads);
        SetUp();
        testing::spit(in, text);
        faults.maxread = 5;
        EXPECT_EQ(runnatjoin(testing::smalltuning(threads)), status);
        EXPECT_EQ(messages, said);
        EXPECT_EQ(testing::slurp(out), written);
        EXPECT_EQ(testing::slurp(in), text + "\n");
      }
  }
}

TEST_F(RunTest, ReadersReadTheFileOpenedThoughAnotherTakesItsName) {
  // Once the input is open, another file takes its name: every reader goes
  // on reading the file opened.
  const std::string text = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair);
  const std::string other = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, late);
  testing::spit(in, text);
  EXPECT_EQ(runnatjoin(testing::smalltuning(1)), 0);
  const std::optional<std::string> written = testing::slurp(out);
  for (int round = 0; round < 5; ++round) {
    SetUp();
    testing::spit(in, text);
    testing::spit(dir.file("other"), other);
    faults.swapin = dir.file("other");
    EXPECT_EQ(runnatjoin(testing::smalltuning(2)), 0);
    EXPECT_EQ(testing::slurp(out), written);
  }
}

TEST_F(RunTest, AnInputThatChangesSizeWhileItIsReadFailsTheRead) {
  // Another process cuts the input or lengthens it once a read reaches a
  // given offset: whether one reader or several read it, and wherever the
  // change falls, the run ends with status 8, never with an output whose
  // result the echo does not hold.
  const std::string text = "q(R,S)\n\n" + block("R(a int, b char)", 40, pair) + block("S(a int, c char)", 40, pair);
  const std::uint64_t size = text.size() + 1;  // with the run's line end
  struct Case {
    const char* what;
    std::uint64_t from;  // the offset of the read that finds it changed
    std::uint64_t to;    // the new size
  };
  const Case cases[] = {
      {"cut to half at its start", 0, size / 2},
      {"cut to half at a third", size / 3, size / 2},
      {"cut by one byte near its end", size - 10, size - 1},
      {"cut to nothing at its middle", size / 2, 0},
      {"lengthened at its start", 0, size + 100},
      {"lengthened at its middle", size / 2, size + 1},
      {"lengthened at its end", size, size + 7},
  };
  for (const Case& c : cases)
    for (const std::size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(threads);
      SetUp();
      testing::spit(in, text);
      faults.maxread = 5;
      faults.resize = in;
      faults.resizefrom = c.from;
      faults.resizeto = c.to;
      EXPECT_EQ(runnatjoin(testing::smalltuning(threads)), 8);
      EXPECT_EQ(messages, "Input file olvasasa sikertelen!\n");
    }
}

}  // namespace
}  // namespace natjoin
