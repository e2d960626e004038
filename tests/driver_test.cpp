#include "driver.h"

#include <gtest/gtest.h>

#include "fakeio.h"

namespace natjoin {
namespace {

using testing::faults;

constexpr std::string_view input = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12";
constexpr std::string_view output =
    "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n\n"
    "result(a int, b char, d int)\n1,x,10\n1,x,11\n\n";

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults = {};
    testing::spit(in, std::string(input));
  }
  void TearDown() override { faults = {}; }

  int runnatjoin() {
    const char* argv[] = {"natjoin", in.c_str(), out.c_str()};
    ::testing::internal::CaptureStderr();
    const int status = run(3, argv, testing::faultyio());
    messages = ::testing::internal::GetCapturedStderr();
    return status;
  }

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
  EXPECT_EQ(messages, "Nincs a lekerdezesben megnevezett tabla!\n");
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

}  // namespace
}  // namespace natjoin
