// Tests of natjoin-sql's whole run in this process, through faulty system
// calls and with small tuning values: its statuses after failures, the
// directory it leaves, and the same export whatever the threads (the input
// is read by one reader; the headers a wide table needs, by several).
#include "sql/sqldriver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakeio.h"
#include "testutil.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;
using testing::faults;

// Every file under `dir` with its bytes, in name order; nothing when `dir` is missing.
std::vector<std::pair<std::string, std::string>> filesof(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::directory_iterator(dir))
    files.emplace_back(entry.path().filename().string(), testing::slurp(entry.path()).value_or("?"));
  std::ranges::sort(files);
  return files;
}

class SqlRunTest : public ::testing::Test {
 protected:
  void SetUp() override { faults = {}; }
  void TearDown() override { faults = {}; }

  int runsql(const std::string& input, const std::string& out, const Tuning& tuning = testing::smalltuning(1),
             const char* engine = "--engine=sqlite") {
    testing::spit(in, input);
    const char* argv[] = {"natjoin-sql", engine, in.c_str(), out.c_str()};
    ::testing::internal::CaptureStderr();
    const int status = natjoin::runsql(4, argv, testing::faultyio(), tuning);
    messages = ::testing::internal::GetCapturedStderr();
    return status;
  }

  testing::TempDir dir;
  std::string in = dir.file("input.txt");
  std::string messages;
};

const std::string input = "q(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n";

TEST_F(SqlRunTest, FailuresGiveTheirStatusAndLeaveTheDirectoryAsItWas) {
  const testing::FaultCase cases[] = {
      {"input cannot be opened", [] { faults.failreadopen = true; }, 2, "Input file megnyitasa sikertelen!\n"},
      {"reading fails", [] { faults.readsbeforefailure = 1, faults.maxread = 8; }, 8,
       "Input file olvasasa sikertelen!\n"},
      {"memory runs out", [] { faults.throwonread = true; }, 9, "Nincs eleg memoria!\n"},
      {"the first write fails", [] { faults.failoutputwrite = true; }, 11, "A kimeneti konyvtar nem irhato!\n"},
      {"a write fails midway", [] { faults.outputwritesbeforefailure = 2; }, 11, "A kimeneti konyvtar nem irhato!\n"},
      {"closing a file fails", [] { faults.failoutputclose = true; }, 11, "A kimeneti konyvtar nem irhato!\n"},
  };
  for (const bool exists : {false, true}) {
    for (const testing::FaultCase& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(exists ? "into an empty directory" : "into a new directory");
      SetUp();
      const fs::path out = dir.path / (std::string(c.what) + (exists ? " empty" : " new"));
      if (exists) fs::create_directory(out);
      c.fault();
      EXPECT_EQ(runsql(input, out), c.status);
      EXPECT_EQ(messages, c.message);
      EXPECT_EQ(fs::exists(out), exists);
      EXPECT_TRUE(filesof(out).empty());
      // Run again without the fault: the directory takes the export.
      SetUp();
      EXPECT_EQ(runsql(input, out), 0);
      EXPECT_EQ(messages, "");
      EXPECT_EQ(filesof(out).size(), 3u);
    }
  }
}

TEST_F(SqlRunTest, AnyThreadsExportWhatOneDoes) {
  // The input is read by one reader whatever the threads; a table wider than
  // DuckDB takes a column per attribute needs every table's header, read
  // again by as many readers as there are threads: the files written must be
  // the same as with one thread. The last line of an input may end in a
  // carriage return without a line feed, which must be dropped as the line
  // end natjoin appends would.
  const auto rows = [](int n, const char* suffix) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(i % 9) + ", v" + std::to_string(i) + suffix;
    return text;
  };
  std::string wide = "W(";
  for (int a = 0; a < 300; ++a) wide += (a ? ", w" : "w") + std::to_string(a) + " char";
  wide += ", a int)\n";
  for (int r = 0; r < 3; ++r) {
    for (int a = 0; a < 300; ++a) wide += "x" + std::to_string(r * 300 + a) + ", ";
    wide += std::to_string(r) + "\n";
  }
  const std::string cases[] = {
      "q(R,S)\n\nR(a int, b char)\n" + rows(60, "\n") + "\nS(a int, c char)\n" + rows(60, "\n"),
      "q(R,S)\r\n\r\nR(a int, b char)\r\n" + rows(60, "\r\n") + "\r\nS(a int, c char)\r\n" + rows(60, "\r\n") +
          "1, x\r",
      "q(S,R)\n\nR(a int, b char)\n" + rows(60, "\n") + "\n7\nS(c char)\n" + rows(60, "\n") + "1, x\r",
      // The step compares W's last attribute with R's, declared after it.
      "q(W,R)\n\n" + wide + "\nP(p int)\n" + rows(40, "\n") + "\nR(a int, b char)\n" + rows(60, "\n"),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(text.size() - 20));
    const testing::TempDir outs;
    ASSERT_EQ(runsql(text, outs.file("one"), testing::smalltuning(1), "--engine=duckdb"), 0) << messages;
    const auto one = filesof(outs.path / "one");
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0].second.find('\r', one[0].second.size() - 8), std::string::npos) << "a line end in a value";
    for (const std::size_t threads : {2, 3, 5}) {
      SCOPED_TRACE(threads);
      const std::string out = outs.file("several" + std::to_string(threads));
      faults.maxread = 5;
      EXPECT_EQ(runsql(text, out, testing::smalltuning(threads), "--engine=duckdb"), 0);
      EXPECT_EQ(filesof(out), one);
    }
  }
}

}  // namespace
}  // namespace natjoin
