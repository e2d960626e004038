// End-to-end cases: each directory under cases/ is one run of the built
// program in a fresh temporary directory.
//
//   input.txt        the input file before the run (absent: no input file)
//   output-before.txt  the output file before the run (absent: no output file)
//   stdin.txt        standard input (absent: empty)
//   args             the arguments, default "IN OUT"; IN and OUT stand for the
//                    input and output files, DIR for the temporary directory,
//                    which is the directory the program runs in
//   status           the expected exit status, default 0
//   stderr.txt       the expected standard error, default empty
//   stdout.txt       the expected standard output, default empty
//   expected.txt     the expected output file (absent: OUT must not exist)
//   input-after.txt  the input file after the run; default input.txt with one
//                    more line end (absent with input.txt too: IN must not
//                    exist after the run either)
//
// No other file may appear in the directory (an option taken for a file
// name would make one).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace fs = std::filesystem;

namespace {

using natjoin::testing::execute;
using natjoin::testing::slurp;
using natjoin::testing::spit;

std::vector<std::string> casenames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class Case : public testing::TestWithParam<std::string> {};

TEST_P(Case, Runs) {
  const fs::path fixture = fs::path(NATJOIN_CASES) / GetParam();
  const natjoin::testing::TempDir temp;
  const fs::path& dir = temp.path;
  const fs::path in = dir / "input.txt";
  const fs::path out = dir / "output.txt";

  const std::optional<std::string> input = slurp(fixture / "input.txt");
  if (input) spit(in, *input);
  if (const std::optional<std::string> before = slurp(fixture / "output-before.txt")) spit(out, *before);
  spit(dir / "stdin", slurp(fixture / "stdin.txt").value_or(""));

  std::vector<std::string> args{NATJOIN_BINARY};
  std::istringstream words(slurp(fixture / "args").value_or("IN OUT"));
  for (std::string word; words >> word;) {
    if (word.starts_with("IN"))
      word = in.string() + word.substr(2);
    else if (word.starts_with("OUT"))
      word = out.string() + word.substr(3);
    else if (word.starts_with("DIR"))
      word = dir.string() + word.substr(3);
    args.push_back(word);
  }

  const int stdinfd = open((dir / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(stdinfd, 0);
  const int status = execute(args, dir / "stdout", dir / "stderr", {.cwd = dir, .input = stdinfd});
  close(stdinfd);
  const std::string expectedstatus = slurp(fixture / "status").value_or("0");
  EXPECT_EQ(status, std::stoi(expectedstatus));
  EXPECT_EQ(slurp(dir / "stderr").value_or("?"), slurp(fixture / "stderr.txt").value_or(""));
  EXPECT_EQ(slurp(dir / "stdout").value_or("?"), slurp(fixture / "stdout.txt").value_or(""));
  EXPECT_EQ(slurp(out), slurp(fixture / "expected.txt"));
  std::optional<std::string> after = slurp(fixture / "input-after.txt");
  if (!after && input) after = *input + "\n";
  EXPECT_EQ(slurp(in), after);
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "input.txt" || name == "output.txt" || name == "stdin" || name == "stdout" || name == "stderr")
        << "a file the run should not have made: " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Case, testing::ValuesIn(casenames()),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
