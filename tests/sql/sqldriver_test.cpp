// Tests of natjoin-sql's whole run in this process, through faulty system
// calls and with small tuning values: its statuses after failures, the
// directory it leaves, and the same export whatever the threads (the input
// is read by one reader; the headers a wide table needs, by several).
#include "sql/sqldriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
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
  // For Dask with NATJOIN_DASK_PARTS=3, each table is three files.
  struct Engine {
    const char* option;
    const char* parts;
    std::size_t files;
  };
  for (const Engine& engine : {Engine{"--engine=sqlite", nullptr, 3}, Engine{"--engine=dask", "3", 7}}) {
    if (engine.parts) setenv("NATJOIN_DASK_PARTS", engine.parts, 1);
    for (const bool exists : {false, true}) {
      for (const testing::FaultCase& c : cases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(exists ? "into an empty directory" : "into a new directory");
        SCOPED_TRACE(engine.option);
        SetUp();
        const fs::path out = dir.path / (std::string(c.what) + (exists ? " empty " : " new ") + engine.option);
        if (exists) fs::create_directory(out);
        c.fault();
        EXPECT_EQ(runsql(input, out, testing::smalltuning(1), engine.option), c.status);
        EXPECT_EQ(messages, c.message);
        EXPECT_EQ(fs::exists(out), exists);
        EXPECT_TRUE(filesof(out).empty());
        // Run again without the fault: the directory takes the export.
        SetUp();
        EXPECT_EQ(runsql(input, out, testing::smalltuning(1), engine.option), 0);
        EXPECT_EQ(messages, "");
        EXPECT_EQ(filesof(out).size(), engine.files);
      }
    }
    unsetenv("NATJOIN_DASK_PARTS");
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

// The fields of a CSV line as natjoin-sql writes it: each between double
// quotes, a quote inside doubled; or a bare number.
std::vector<std::string> csvfields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

TEST_F(SqlRunTest, DaskSplitsTheFirstStepsTablesByTheValuesItCompares) {
  // With NATJOIN_DASK_PARTS=3, the two tables of the first step are each
  // written to three files: every row in one of them, with its position in
  // its table, and the rows of both tables that agree on what the step
  // compares in parts of the same number. The step pairs R's a and b with
  // S's, which declares them in the other order, and values hold quotes. A table no first step reads, a product's, a
  // table named twice whose pairs differ, and any run with the variable unset or not a number of parts keep one file.
  std::string r = "R(a int, b char, x char)\n";
  std::string s = "S(b char, a int, y char)\n";
  for (int i = 0; i < 90; ++i) {
    r += std::to_string(i % 7) + ", q\"" + std::to_string(i % 5) + ", r" + std::to_string(i) + "\n";
    s += "q\"" + std::to_string(i % 4) + ", " + std::to_string(i % 6) + ", s" + std::to_string(i) + "\n";
  }
  const std::string tables = r + "\n" + s + "\nT(z int)\n1\n2\n";
  struct Case {
    std::string query;
    const char* parts;
    std::set<std::string> split;  // the tables written in parts
  };
  const Case cases[] = {
      {"q(R,S,T)", "3", {"t1", "t2"}}, {"q(S,R)", "3", {"t1", "t2"}},
      {"q(R,R)", "3", {"t1"}},         {"q(T,R,S)", "3", {}},  // a product first
      {"q(R,S)", nullptr, {}},         {"q(R,S)", "1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " with NATJOIN_DASK_PARTS=" + (c.parts ? c.parts : "(unset)"));
    const testing::TempDir outs;
    const std::string text = c.query + "\n\n" + tables;
    ASSERT_EQ(runsql(text, outs.file("whole"), testing::smalltuning(1), "--engine=dask"), 0) << messages;
    if (c.parts) setenv("NATJOIN_DASK_PARTS", c.parts, 1);
    const int status = runsql(text, outs.file("split"), testing::smalltuning(2), "--engine=dask");
    unsetenv("NATJOIN_DASK_PARTS");
    ASSERT_EQ(status, 0) << messages;
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : filesof(outs.path / "split")) files[name] = bytes;
    std::map<std::string, std::set<std::string>> partsof;  // per compared values, the parts that hold them
    for (const auto& [name, bytes] : filesof(outs.path / "whole")) {
      if (name == "query.py") continue;
      const std::string table = name.substr(0, name.find('.'));
      SCOPED_TRACE(table);
      if (!c.split.contains(table)) {
        EXPECT_EQ(files[name], bytes);
        continue;
      }
      EXPECT_FALSE(files.contains(name));
      const std::string header = bytes.substr(0, bytes.find('\n') + 1);
      std::set<std::string> rows;
      for (int k = 0; k < 3; ++k) {
        const std::string part = std::to_string(k);
        const std::string partbytes = files[table + "-" + part + ".csv"];
        ASSERT_TRUE(partbytes.starts_with(header)) << partbytes;
        std::istringstream lines(partbytes.substr(header.size()));
        for (std::string line; std::getline(lines, line);) {
          EXPECT_TRUE(rows.insert(line + "\n").second) << "a row twice";
          // R's fields are a, b, x; S's b, a, y: the values compared, a
          // then b; R with itself compares all three.
          const std::vector<std::string> f = csvfields(line);
          const std::string values = c.query == "q(R,R)" ? f[1] + "|" + f[2] + "|" + f[3]
                                     : table == "t1"     ? f[1] + "|" + f[2]
                                                         : f[2] + "|" + f[1];
          partsof[values].insert(part);
        }
      }
      std::istringstream lines(bytes.substr(header.size()));
      std::set<std::string> expected;
      for (std::string line; std::getline(lines, line);) expected.insert(line + "\n");
      EXPECT_EQ(rows, expected);
    }
    for (const auto& [values, parts] : partsof) EXPECT_EQ(parts.size(), 1u) << values << " in parts of several numbers";
    if (!c.split.empty()) {
      EXPECT_NE(partsof.size(), 0u);
      EXPECT_NE(files["query.py"].find("(\"t1.csv\", 90, 3, 3),"), std::string::npos);
    }
  }
}

TEST_F(SqlRunTest, EngineNamesAsUsersTypeThemAndThePartsAsked) {
  // The programs' names are the engines'; NATJOIN_DASK_PARTS outside 1-512
  // or not a number is a wrong argument, with one line, before any file is
  // touched.
  const std::string usage = "Hasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n";
  const struct {
    const char* engine;
    const char* parts;  // NATJOIN_DASK_PARTS; nullptr: unset
    int status;
    std::string message;
  } cases[] = {
      {"--engine=sqlite3", nullptr, 0, ""},
      {"--engine=postgresql", nullptr, 0, ""},
      {"--engine=psql", nullptr, 0, ""},
      {"--engine=mysql", nullptr, 1, "Ismeretlen motor: mysql\n" + usage},
      {"--engine=dask", "7", 0, ""},
      {"--engine=dask", "", 0, ""},
      {"--engine=dask", "abc", 1, "Hibas NATJOIN_DASK_PARTS: abc (1 es 512 kozotti szam kell)\n" + usage},
      {"--engine=dask", "0", 1, "Hibas NATJOIN_DASK_PARTS: 0 (1 es 512 kozotti szam kell)\n" + usage},
      {"--engine=dask", "513", 1, "Hibas NATJOIN_DASK_PARTS: 513 (1 es 512 kozotti szam kell)\n" + usage},
      {"--engine=dask", "-3", 1, "Hibas NATJOIN_DASK_PARTS: -3 (1 es 512 kozotti szam kell)\n" + usage},
      {"--engine=sqlite", "abc", 0, ""},  // read by the Dask export alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.engine) + " " + (c.parts ? c.parts : "(unset)"));
    if (c.parts)
      setenv("NATJOIN_DASK_PARTS", c.parts, 1);
    else
      unsetenv("NATJOIN_DASK_PARTS");
    const fs::path out = dir.path / ("out" + std::to_string(&c - cases));
    const int status = runsql(input, out.string(), testing::smalltuning(1), c.engine);
    unsetenv("NATJOIN_DASK_PARTS");
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(messages, c.message);
    EXPECT_EQ(fs::exists(out), c.status == 0);
  }
}

TEST_F(SqlRunTest, ADirectoryWhereTheInputBelongsIsTheInputsFault) {
  // natjoin-sql DIR INPUT, the two swapped with DIR existing: the input is
  // checked first, and INPUT, which exists, is left alone.
  testing::spit(in, input);
  const fs::path existing = dir.path / "existing";
  fs::create_directory(existing);
  const char* argv[] = {"natjoin-sql", existing.c_str(), in.c_str()};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(natjoin::runsql(3, argv, testing::faultyio(), testing::smalltuning(1)), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Input file megnyitasa sikertelen!\n");
  EXPECT_EQ(testing::slurp(in), input);
}

}  // namespace
}  // namespace natjoin
