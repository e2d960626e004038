// Runs that spill against runs that hold everything: the same output, byte
// for byte, for every fixture, for inputs that take each path of the
// spilled join (parts of one row and of many, blocks of a shared value and
// of a product, several steps), for random inputs; and temporary files that
// are never left behind, even when they cannot be written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/budget.h"
#include "fakeio.h"
#include "io/sysio.h"
#include "program/driver.h"
#include "testutil.h"

namespace natjoin {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

// The memory a spilling run is given: none (every row goes to a file and
// every part is split to single rows), a few rows' worth, enough to hold a
// small table whole while the rest spills (its step's left rows then flow
// in chunks) or to join small held tables on row numbers while their rows
// outgrow it, a few hundred rows' worth.
constexpr std::uint64_t memories[] = {1, 600, 8000, 40000};

struct Ran {
  int status;
  std::string output;
  std::string messages;
};

// Runs natjoin on `text` with `tuning`, its temporary files in `temp`,
// through the system calls of `io`.
Ran runon(const std::string& text, const Tuning& tuning, const fs::path& temp, const SysIo& io = systemio()) {
  const testing::TempDir dir;
  const std::string in = dir.file("input.txt");
  const std::string out = dir.file("output.txt");
  spit(in, text);
  const testing::SetTmpdir tmpdir(temp.string());
  const char* argv[] = {"natjoin", in.c_str(), out.c_str()};
  ::testing::internal::CaptureStderr();
  const int status = run(3, argv, io, tuning);
  return {status, slurp(out).value_or(""), ::testing::internal::GetCapturedStderr()};
}

// Runs `text` holding everything, then spilling with each of `memories`
// on one thread and, but with no memory (where parts of a row or two give
// threads nothing to share), on three: the same status, messages and bytes,
// and no temporary file left. Under ThreadSanitizer, whose threads cost
// most, on three threads alone.
void expectsame(const std::string& text) {
  const testing::TempDir temp;
  const Ran held = runon(text, {}, temp.path);
  for (const std::uint64_t memory : memories)
    for (const std::size_t threads : {1, 3}) {
      if (memory == memories[0] && threads > 1) continue;
      if (testing::threadsanitized && threads == 1 && memory != memories[0]) continue;
      SCOPED_TRACE("memory " + std::to_string(memory) + ", threads " + std::to_string(threads));
      Tuning tuning = testing::smalltuning(threads, 64);
      tuning.memory = memory;
      const Ran spilled = runon(text, tuning, temp.path);
      EXPECT_EQ(spilled.status, held.status);
      EXPECT_EQ(spilled.messages, held.messages);
      EXPECT_TRUE(spilled.output == held.output) << "spilled:\n" << spilled.output << "held:\n" << held.output;
      EXPECT_TRUE(fs::is_empty(temp.path));
    }
}

TEST(Spill, EveryFixtureGivesTheBytesOfARunThatHoldsIt) {
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES)) {
    const std::optional<std::string> input = slurp(entry.path() / "input.txt");
    if (!input || fs::exists(entry.path() / "args")) continue;
    SCOPED_TRACE(entry.path().filename().string());
    expectsame(*input);
  }
}

// `rows` lines of `row(i)`, under `header`, and an empty line.
template <class Row>
std::string block(std::string_view header, int rows, Row row) {
  std::string text = std::string(header) + "\n";
  for (int i = 0; i < rows; ++i) text += row(i) + "\n";
  return text + "\n";
}

TEST(Spill, EachPathGivesTheBytesOfARunThatHoldsIt) {
  const auto mod = [](int m, std::string_view tag) {
    return [m, tag](int i) { return std::to_string(i % m) + ", " + std::string(tag) + std::to_string(i); };
  };
  const auto same = [](std::string value) { return [value](int) { return value; }; };
  const struct {
    const char* what;
    std::string input;
  } cases[] = {
      {"one step, few rows a value",
       "q(R,S)\n\n" + block("R(a int, b char)", 300, mod(97, "r")) + block("S(a int, c char)", 200, mod(89, "s"))},
      {"a value shared by every right row (skew)",
       "q(R,S)\n\n" + block("R(a int, b char)", 5, mod(2, "r")) + block("S(a int, c char)", 700, mod(1, "s"))},
      {"a value shared by every row of both",
       "q(R,S)\n\n" + block("R(a int, b char)", 60, mod(1, "r")) + block("S(a int, c char)", 60, mod(1, "s"))},
      {"repeats on both sides, kept first", "q(R,S)\n\n" + block("R(a int, b char)", 300, same("1, x")) +
                                                block("R2(z int)", 1, same("0")) +
                                                block("S(a int, c char)", 300, same("1, y"))},
      {"left repeats joined on every attribute",
       "q(R,S)\n\n" + block("R(a int, b int)", 400, [](int i) { return std::to_string(i % 13) + ", 1"; }) +
           block("S(b int, a int)", 50, [](int i) { return "1, " + std::to_string(i % 17); })},
      {"a product by blocks, repeats in both",
       "q(R,S)\n\n" + block("R(a int)", 90, [](int i) { return std::to_string(i % 40); }) +
           block("S(b char)", 70, [](int i) { return "v" + std::to_string(i % 50); })},
      {"three steps, each spilling",
       "q(R,S,T,U)\n\n" + block("R(a int, b char)", 150, mod(31, "r")) + block("S(a int, c char)", 150, mod(29, "s")) +
           block("T(c char, d int)", 150,
                 [](int i) { return "s" + std::to_string(i * 7 % 150) + ", " + std::to_string(i); }) +
           block("U(e int)", 3, [](int i) { return std::to_string(i); })},
      {"small tables held whole, joined after a step that spills (rows flow in chunks)",
       "q(R,S,U,V)\n\n" +
           block("U(c char, e int)", 3, [](int i) { return "s" + std::to_string(i * 3) + ", " + std::to_string(i); }) +
           block("V(f int)", 2, [](int i) { return std::to_string(i); }) +
           block("R(a int, b char)", 300, mod(97, "r")) + block("S(a int, c char)", 200, mod(89, "s"))},
      {"a step on held tables whose rows outgrow the memory, then a step reading a table again (they go to a file)",
       "q(R,S,R)\n\n" + block("R(a int, b char)", 40, mod(5, "r")) + block("S(c int)", 30, mod(30, "s"))},
      {"a step on held tables whose rows outgrow the memory, then small held tables (they flow in chunks)",
       "q(R,S,U,V)\n\n" + block("R(a int, b char)", 40, mod(5, "r")) + block("S(c int)", 30, mod(30, "s")) +
           block("U(a int, e int)", 3, [](int i) { return std::to_string(i) + ", " + std::to_string(i); }) +
           block("V(f int)", 2, [](int i) { return std::to_string(i); })},
      {"a step on held tables, then one whose right table did not fit (the held rows go to a file)",
       "q(R,S,T)\n\n" + block("R(a int, b char)", 12, mod(4, "r")) + block("S(a int, c char)", 12, mod(3, "s")) +
           block("T(c char, d int)", 400,
                 [](int i) { return "s" + std::to_string(i % 12) + ", " + std::to_string(i); })},
      {"one table, repeats kept", "q(R)\n\n" + block("R(a int, b char)", 500, mod(3, "r")).substr(0, 900) + "\n"},
      {"the same table twice", "q(R,R)\n\n" + block("R(a int, b char)", 200, mod(7, "r"))},
      {"an empty operand",
       "q(R,S,T)\n\n" + block("R(a int)", 100, mod(5, "r")) + "S(a int)\n\n" + block("T(b int)", 10, mod(5, "t"))},
      {"long values and wide rows",
       "q(R,S)\n\n" +
           block("R(a int, b char, c char)", 40,
                 [](int i) { return std::to_string(i % 4) + ", " + std::string(300 + i, 'x') + ", y"; }) +
           block("S(a int, d char)", 30, [](int i) { return std::to_string(i % 5) + ", " + std::string(5000, 'd'); })},
      {"every row of both equal, joined",
       "q(R,S)\n\n" + block("R(a int, b char)", 400, same("1, x")) + block("S(a int, c char)", 300, same("1, y"))},
      {"every row of both equal, a product",
       "q(R,S)\n\n" + block("R(a int)", 400, same("7")) + block("S(b char)", 300, same("z"))},
      {"every left row equal, right rows distinct",
       "q(R,S)\n\n" + block("R(a int, b char)", 400, same("1, x")) + block("S(a int, c char)", 300, mod(1, "s"))},
      {"a value longer than a buffer", "q(R,S)\n\n" + block("R(a int, b char)", 4, mod(2, std::string(300000, 'r'))) +
                                           block("S(a int)", 4, [](int i) { return std::to_string(i % 3); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectsame(c.input);
  }
}

// Inputs the fuzz target found faults with (fuzz/regressions), run as it
// runs them: a step whose room is all but spent, on two threads, still
// joins, with the least sizes its plan gives.
TEST(Spill, FuzzFindingsGiveTheBytesOfARunThatHoldsThem) {
  const fs::path findings = fs::path(NATJOIN_SOURCE_DIR) / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(findings));
  const testing::TempDir temp;
  for (const auto& entry : fs::directory_iterator(findings)) {
    SCOPED_TRACE(entry.path().filename().string());
    const std::string text = slurp(entry.path()).value_or("");
    const Ran held = runon(text, {}, temp.path);
    for (const std::uint64_t memory : {std::uint64_t{1}, std::uint64_t{3}, 1 + text.size() % 2000, std::uint64_t{9}}) {
      SCOPED_TRACE("memory " + std::to_string(memory));
      Tuning tuning = testing::smalltuning(2, 64);
      tuning.batchrows = 3;
      tuning.memory = memory;
      const Ran spilled = runon(text, tuning, temp.path);
      EXPECT_EQ(spilled.status, held.status);
      EXPECT_TRUE(spilled.output == held.output);
    }
  }
}

TEST(Spill, RandomInputsGiveTheBytesOfARunThatHoldsThem) {
  std::mt19937 random(20261217);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const char* const names[] = {"a int", "b int", "c char", "d char"};
  for (int round = 0; round < 25; ++round) {
    const int tables = 1 + pick(4);
    std::string query = "q(";
    std::string body;
    for (int t = 0; t < tables; ++t) {
      const std::string name = "T" + std::to_string(t);
      query += (t ? "," : "") + name;
      std::vector<int> attrs;
      for (int a = 0; a < 4; ++a)
        if (pick(2) == 0) attrs.push_back(a);
      if (attrs.empty()) attrs.push_back(pick(4));
      std::string header = name + "(";
      for (std::size_t a = 0; a < attrs.size(); ++a) header += (a ? ", " : "") + std::string(names[attrs[a]]);
      const int range = 1 + pick(6);
      body += block(header + ")", pick(60), [&](int) {
        std::string row;
        for (std::size_t a = 0; a < attrs.size(); ++a) row += (a ? ", " : "") + std::to_string(pick(range));
        return row;
      });
    }
    SCOPED_TRACE(query);
    expectsame(query + ")\n\n" + body);
  }
}

TEST(Spill, ATemporaryFileThatFailsEndsTheRunSayingWhyAndLeavesNone) {
  const std::string input =
      "q(R,S)\n\n" +
      block("R(a int, b char)", 3000, [](int i) { return std::to_string(i % 50) + ", " + std::string(40, 'r'); }) +
      block("S(a int, c char)", 3000, [](int i) { return std::to_string(i % 50) + ", s"; });
  Tuning tuning;
  tuning.memory = 1000;
  const testing::TempDir temp;
  const Ran held = runon(input, {}, temp.path);
  const std::string failed = "Ideiglenes fajl irasa sikertelen itt: " + temp.path.string();
  const struct {
    const char* what;
    void (*fault)();
    int status;
    std::string message;
  } cases[] = {
      {"a file system without unnamed files: a name, removed at once",
       [] { testing::faults.tmpfileerror = EOPNOTSUPP; }, 0, ""},
      {"a read-only file system", [] { testing::faults.tmpfileerror = EROFS; }, 13,
       failed + ": Read-only file system!\n"},
      {"no descriptor left: not the directory's fault", [] { testing::faults.tmpfileerror = EMFILE; }, 13,
       "Ideiglenes fajl nem nyithato meg: Too many open files!\n"},
      {"the fourth write fails", [] { testing::faults.pwritesbeforefailure = 3; }, 13,
       failed + ": No space left on device!\n"},
      {"reading back fails (the input is read with read())", [] { testing::faults.preadfailsfrom = 0; }, 13,
       failed + ": Input/output error!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::faults = {};
    c.fault();
    const Ran ran = runon(input, tuning, temp.path, testing::faultyio());
    EXPECT_EQ(ran.status, c.status);
    EXPECT_EQ(ran.messages, c.message);
    if (c.status == 0) {
      EXPECT_TRUE(ran.output == held.output);
      EXPECT_FALSE(testing::faults.named.empty());
    }
    EXPECT_TRUE(fs::is_empty(temp.path));
  }
  testing::faults = {};
  {
    SCOPED_TRACE("a directory that does not exist");
    // An input larger than the memory is sure to spill: the directory is
    // tried before a byte of it is read.
    int reads = 0;
    testing::faults.onread = [&reads](std::uint64_t) { ++reads; };
    const Ran ran = runon(input, tuning, temp.path / "missing", testing::faultyio());
    testing::faults = {};
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(ran.status, 13);
    EXPECT_EQ(ran.messages, failed + "/missing: No such file or directory!\n");
    // A run that fits makes no temporary file, so it does not need one,
    // whatever its steps: each is joined in memory and its rows kept.
    const std::string chain = "q(R,S,R)\n\n" +
                              block("R(a int, b char)", 300, [](int i) { return std::to_string(i % 7) + ", r"; }) +
                              block("S(b char, c int)", 30, [](int i) { return "r, " + std::to_string(i); });
    for (const std::string& fits : {input, chain}) EXPECT_EQ(runon(fits, {}, temp.path / "missing").status, 0);
  }
  const testing::TempDir full;
  if (mount("natjoin-test", full.path.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here (" << strerror(errno) << "): a full directory is not tried";
  SCOPED_TRACE("a full directory");
  const Ran ran = runon(input, tuning, full.path);
  EXPECT_TRUE(fs::is_empty(full.path));
  umount(full.path.c_str());
  EXPECT_EQ(ran.status, 13);
  EXPECT_EQ(ran.messages,
            "Ideiglenes fajl irasa sikertelen itt: " + full.path.string() + ": No space left on device!\n");
}

TEST(Spill, ADirectoryInMemoryCountsAsMemory) {
  // Its files take the memory the run may hold: past that, the run ends
  // saying so, where a directory on disk would have let it go on.
  std::string input =
      "q(R,S)\n\n" +
      block("R(a int, b char)", 60000, [](int i) { return std::to_string(i) + ", " + std::string(100, 'r'); }) +
      block("S(a int)", 10, [](int i) { return std::to_string(i); });
  const testing::TempDir temp;
  const Ran held = runon(input, {}, temp.path);
  ASSERT_EQ(held.status, 0);
  // 5 MB besides what this process holds already.
  const auto in5mb = [&] {
    setenv("NATJOIN_MEMORY", std::to_string(budget::held() + (5 << 20)).c_str(), 1);
    return runon(input, {}, temp.path, testing::faultyio());
  };
  testing::faults = {};
  const Ran ondisk = in5mb();
  testing::faults.inmemory = true;
  const Ran inmemory = in5mb();
  testing::faults = {};
  unsetenv("NATJOIN_MEMORY");
  EXPECT_EQ(ondisk.status, 0);
  EXPECT_TRUE(ondisk.output == held.output);
  EXPECT_EQ(inmemory.status, 13);
  EXPECT_EQ(inmemory.messages, "Ideiglenes fajl irasa sikertelen itt: " + temp.path.string() +
                                   " (a konyvtar a memoriaban van, es a futas memoriaja elfogyott; a TMPDIR "
                                   "mutasson lemezen levo konyvtarra)!\n");
  EXPECT_TRUE(fs::is_empty(temp.path));
}

}  // namespace
}  // namespace natjoin
