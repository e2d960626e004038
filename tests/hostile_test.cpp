// End-to-end runs on hostile inputs and faulty surroundings: each must end
// with its documented status and message, an output that follows the rules,
// and no file changed beyond what the rules allow.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using natjoin::testing::echoof;
using natjoin::testing::execute;
using natjoin::testing::Limits;
using natjoin::testing::slurp;
using natjoin::testing::spit;

struct Scratch {
  natjoin::testing::TempDir temp;
  fs::path dir = temp.path;
  fs::path in = dir / "input.txt";
  fs::path out = dir / "output.txt";
  int run(const std::vector<std::string>& args, const Limits& limits = {}) {
    std::vector<std::string> command{NATJOIN_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    const int status = execute(command, dir / "stdout", dir / "stderr", limits);
    messages = slurp(dir / "stderr").value_or("?");
    return status;
  }
  std::string messages;
};

// What natjoin says when memory runs out.
const std::string nomemory =
    "Nincs eleg memoria!\nTipp: egy sor nem fer a memoriaba; tobb memoria segit (man natjoin, MEMORY)\n";

std::string repeat(const std::string& text, std::size_t times) {
  std::string all;
  all.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

// A list of n texts made by `item`, separated by `separator`.
std::string joined(std::size_t n, const std::string& separator, const std::function<std::string(std::size_t)>& item) {
  std::string all;
  for (std::size_t i = 0; i < n; ++i) all += (i ? separator : "") + item(i);
  return all;
}

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct Hostile {
  const char* what;
  std::string input;  // before the run's line end
  int status;
  std::string result;    // what follows the echo in the output file
  std::string warnings;  // on standard error, before the status's message
};

std::vector<Hostile> hostilecases() {
  const std::string nested = repeat("(", 50000) + "a" + repeat(")", 50000);
  const std::string longvalue(10 << 20, 'x');
  const std::string n = std::to_string(100000);
  return {
      {"NUL bytes and invalid UTF-8 in names and values", bytes("q(R\0x)\n\nR\0x(a\xff int, b)\n\xfe\0, \0v\n"), 0,
       bytes("\nresult(a\xff int, b)\n\xfe\0,\0v\n\n"), ""},
      {"a 10 MB line", "q(R)\n\nR(a int)\n" + longvalue + "\n", 0, "\nresult(a int)\n" + longvalue + "\n\n", ""},
      {"a header with 100,000 attributes, joined with itself",
       "q(R,R)\n\nR(" + joined(100000, ", ", [](std::size_t i) { return "a" + std::to_string(i) + " int"; }) + ")\n1\n",
       0,
       "\nresult(" + joined(100000, ", ", [](std::size_t i) { return "a" + std::to_string(i) + " int"; }) + ")\n1" +
           repeat(",", 99999) + "\n\n",
       ""},
      {"1,000 tables in one product",
       "q(" + joined(1000, ",", [](std::size_t i) { return "T" + std::to_string(i); }) + ")\n\n" +
           joined(1000, "\n",
                  [](std::size_t i) {
                    return "T" + std::to_string(i) + "(c" + std::to_string(i) + " int)\n" + std::to_string(i) + "\n";
                  }),
       0,
       "\nresult(" + joined(1000, ", ", [](std::size_t i) { return "c" + std::to_string(i) + " int"; }) + ")\n" +
           joined(1000, ",", [](std::size_t i) { return std::to_string(i); }) + "\n\n",
       ""},
      {"deeply nested and unbalanced parentheses",
       "q(R," + repeat("(", 50000) + ",)" + repeat(")", 50000) + "\n\nR(" + nested +
           ", b int)\n1, 2\n\nS((a, b)\n\nT(a))\n",
       0, "\nresult(" + nested + ", b int)\n1,2\n\n",
       // Names that match no table are shown cut short, each once.
       "Figyelmeztetes: 1. sor: nincs \"" + repeat("(", 60) +
           "...\" nevu tabla, kimarad!\n"
           "Figyelmeztetes: 1. sor: nincs \"\" nevu tabla, kimarad!\n"},
      {"unbalanced parentheses name tables", "q(S,T)\n\nS((a, b)\n3\n\nT(a))\n4\n", 0, "\nresult((a, b, a))\n3,4\n\n",
       ""},
      {"lines of commas, blanks and tabs", "q(R)\n\nR(a, b)\n,,,,\n    \n\t\t\n , , \n", 0,
       "\nresult(a, b)\n,\n,\n\t\t,\n,\n\n", ""},
      {"carriage returns alone end no line", "q(R)\rR(a)\r1\r", 5, "",
       "Figyelmeztetes: 1. sor: nincs \"R\" nevu tabla, kimarad!\n"
       "Figyelmeztetes: 1. sor: nincs \"\\x0dR(a\" nevu tabla, kimarad!\n"
       "Figyelmeztetes: 1. sor: nincs \"\\x0d1\" nevu tabla, kimarad!\n"},
      {"mixed line ends", "q(R)\r\n\r\nR(a)\n1\r\n2\n", 0, "\nresult(a)\n1\n2\n\n", ""},
      {"a query naming 100,000 tables", "q(" + repeat("R,", 100000) + "R)\n\nR(a int)\n1\n1\n2\n", 0,
       "\nresult(a int)\n1\n2\n\n", ""},
      {"a query naming 100,000 unknown tables", "q(" + repeat("X,", 100000) + "R)\n\nR(a int)\n1\n1\n", 0,
       "\nresult(a int)\n1\n1\n\n", "Figyelmeztetes: 1. sor: nincs \"X\" nevu tabla, kimarad!\n"},
  };
}

TEST(Hostile, InputsFinishWithTheirStatusAndFollowTheRules) {
  for (const Hostile& c : hostilecases()) {
    SCOPED_TRACE(c.what);
    Scratch s;
    spit(s.in, c.input);
    EXPECT_EQ(s.run({s.in, s.out}), c.status);
    EXPECT_EQ(s.messages, c.warnings + (c.status == 5 ? "Nincs a lekerdezesben megnevezett tabla!\n" : ""));
    const std::string output = slurp(s.out).value_or("?");
    const std::string expected = echoof(c.input + "\n") + c.result;
    EXPECT_TRUE(output == expected) << output.substr(0, 300) << "\n---\n" << expected.substr(0, 300);
    EXPECT_EQ(slurp(s.in), c.input + "\n");
  }
}

TEST(Faults, SameFileThroughLinksTouchesNeither) {
  for (const char* link : {"direct", "symbolic", "hard"}) {
    SCOPED_TRACE(link);
    Scratch s;
    const std::string input = "q(R)\n\nR(a)\n1\n";
    spit(s.in, input);
    const fs::path other = s.dir / "other.txt";
    if (std::string(link) == "symbolic") fs::create_symlink(s.in, other);
    if (std::string(link) == "hard") fs::create_hard_link(s.in, other);
    EXPECT_EQ(s.run({s.in, std::string(link) == "direct" ? s.in : other}), 6);
    EXPECT_EQ(s.messages, "Az input es az output file ugyanaz!\n");
    EXPECT_EQ(slurp(s.in), input);
  }
  // Standard input read from the file named as the output.
  Scratch s;
  const std::string input = "q(R)\n\nR(a)\n1\n";
  spit(s.out, input);
  const int fd = open(s.out.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(s.run({"-", s.out}, {.input = fd}), 6);
  close(fd);
  EXPECT_EQ(s.messages, "Az input es az output file ugyanaz!\n");
  EXPECT_EQ(slurp(s.out), input);
}

TEST(Faults, AReadOnlyInputIsReadAsIfItsLineEndWereThere) {
  // A read-only file system: the input cannot take its line end, and is
  // read as a pipe is, unchanged.
  Scratch s;
  const fs::path mount = s.dir / "ro";
  fs::create_directory(mount);
  if (::mount("natjoin-test", mount.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no file system can be mounted here: " << std::strerror(errno);
  const std::string input = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n\nS(a int)\n1";
  spit(mount / "input.txt", input);
  spit(s.in, input);
  const bool readonly = ::mount(nullptr, mount.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  if (readonly) {
    EXPECT_EQ(s.run({mount / "input.txt", s.dir / "from-ro.txt"}), 0);
    EXPECT_EQ(s.messages, "");
    EXPECT_EQ(slurp(mount / "input.txt"), input);
    ASSERT_EQ(s.run({s.in, s.out}), 0);
    EXPECT_EQ(slurp(s.dir / "from-ro.txt"), slurp(s.out));
  }
  ::umount(mount.c_str());
  if (!readonly) GTEST_SKIP() << "the file system cannot be made read-only here";
}

TEST(Faults, MemoryExhaustedEndsWithStatusNine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
  // What does not fit goes to temporary files, but one line must be held
  // whole: a line of 256 MiB does not fit in 192 MiB of address space, in a
  // table that would stay in memory or in one that would spill.
  const std::string line(std::size_t{256} << 20, 'x');
  for (const std::string& input : {"q(R)\n\nR(a char)\n" + line + "\n", "q(R)\n\nR(a char)\n1\n2\n" + line + "\n"}) {
    Scratch s;
    spit(s.in, input);
    EXPECT_EQ(s.run({s.in, s.out}, {.memory = rlim_t{192} << 20}), 9);
    EXPECT_EQ(s.messages, nomemory);
    EXPECT_EQ(slurp(s.in), input + "\n");
  }
#endif
}

TEST(Faults, AnyAddressSpaceLimitGivesTheResultOrSaysItIsTooSmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#else
  // A two-table join of a million rows each on random keys, on every thread
  // the machine has, under address-space limits from far too small to
  // enough: memory runs out in every phase and on every thread somewhere in
  // the sweep, and each run must end with the whole result, going on from
  // disk, or, where the limit leaves less than a run needs at all, with
  // status 14 and its message: never with status 9, never by a signal.
  std::mt19937 random(7);
  const auto rows = [&](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i)
      text += std::to_string(random() % n) + ", " + std::to_string(random() % n) + "\n";
    return text;
  };
  const std::string input = "q(R,S)\n\nR(a int, b int)\n" + rows(1000000) + "\nS(a int, c int)\n" + rows(1000000);
  Scratch whole;
  spit(whole.in, input);
  ASSERT_EQ(whole.run({whole.in, whole.out}), 0);
  const std::optional<std::string> result = slurp(whole.out);
  for (rlim_t mb = 32; mb <= 256; mb += 16) {
    SCOPED_TRACE(mb);
    Scratch s;
    spit(s.in, input);
    const int status = s.run({s.in, s.out}, {.memory = mb << 20});
    EXPECT_TRUE(status == 0 || (status == 14 && mb < 64)) << status;
    if (status == 0) {
      EXPECT_TRUE(slurp(s.out) == result);
    }
    EXPECT_EQ(s.messages.substr(0, 16), status == 14 ? "A memoriakorlat " : "");
  }
#endif
}

// Two-value rows with random values below n.
std::string randomrows(std::size_t rows, std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  for (std::size_t i = 0; i < rows; ++i)
    text += std::to_string(random() % n) + ", " + std::to_string(random() % n) + "\n";
  return text;
}

TEST(Memory, ACgroupLimitIsARefusalNeverAKill) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limits";
  // Inside a memory cgroup the kernel grants memory it then takes back by
  // ending the process; natjoin must keep below the limit, going on with
  // temporary files where the input does not fit, and end with status 9
  // and its message only where one line does not fit. Every run that
  // completes writes what a run without the limit writes.
  const std::string small = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n";
  const std::string five = "q(R,R)\n\nR(a int, b int)\n" + randomrows(5000000, 5000000, 3);
  const std::string join = "q(R,S)\n\nR(a int, b int)\n" + randomrows(1000000, 1000000, 4) + "\nS(a int, c int)\n" +
                           randomrows(1000000, 1000000, 5);
  const std::string longline = "q(R)\n\nR(a char)\n" + std::string(std::size_t{48} << 20, 'x') + "\n";
  const std::string longvalue = "q(R,S)\n\nR(a int, b char)\n1, " + std::string(std::size_t{48} << 20, 'v') +
                                "\n2, w\n\nS(a int, c char)\n1, s\n2, t\n";
  const std::string midproduct =
      "q(A,B,C)\n\nA(a int, p char)\n" +
      joined(4000, "", [](std::size_t i) { return std::to_string(i) + ", pa" + std::to_string(i * 7 % 1000) + "\n"; }) +
      "\nB(b int, q char)\n" +
      joined(4000, "",
             [](std::size_t i) { return std::to_string(i) + ", qb" + std::to_string(i * 11 % 1000) + "\n"; }) +
      "\nC(a int, b int, c char)\n" + joined(20000, "", [](std::size_t i) {
        return std::to_string(i * 13 % 4000) + ", " + std::to_string(i * 17 % 4000) + ", c" + std::to_string(i) + "\n";
      });
  const std::string equal = "q(R,S)\n\nR(a int, b char)\n" + repeat("1, abcdefghijklmnopqrst\n", 1200000) +
                            "\nS(a int, c char)\n" + repeat("1, zyxwvutsrqponmlkjih\n", 1200000);
  struct Case {
    const char* what;
    const std::string& input;
    std::size_t limit;
    int status;  // what it must end with; -1: either 0 or 9
  };
  const Case cases[] = {
      {"5 million rows joined with themselves in 32 MiB", five, 32 << 20, 0},
      {"the example in 32 MiB", small, 32 << 20, 0},
      {"1 million rows joined with 1 million in 64 MiB", join, 64 << 20, 0},
      {"a line of 48 MiB in 32 MiB", longline, 32 << 20, 9},
      {"a line of 48 MiB in 128 MiB", longline, 128 << 20, 0},
      {"a value of 48 MiB in a row that joins, in 128 MiB", longvalue, 128 << 20, 0},
      {"every row of both operands equal, 1.2 million each, in 64 MiB", equal, 64 << 20, 0},
      {"a product of 16 million rows in the middle of a chain in 32 MiB", midproduct, 32 << 20, 0},
  };
  std::string skipped;
  int versions = 0;
  for (const int version : {1, 2}) {
    SCOPED_TRACE("cgroup version " + std::to_string(version));
    std::string why;
    if (!natjoin::testing::MemoryCgroup::make(version, 1 << 30, why)) {
      skipped += why + "; ";
      continue;
    }
    ++versions;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::optional<natjoin::testing::MemoryCgroup> cgroup =
          natjoin::testing::MemoryCgroup::make(version, c.limit, why);
      ASSERT_TRUE(cgroup) << why;
      Scratch free;
      spit(free.in, c.input);
      ASSERT_EQ(free.run({free.in, free.out}), 0);
      Scratch s;
      spit(s.in, c.input);
      const int status = s.run({s.in, s.out}, {.cgroup = cgroup->path()});
      EXPECT_TRUE(c.status == -1 ? status == 0 || status == 9 : status == c.status)
          << status << " (-1: ended by a signal)";
      EXPECT_EQ(s.messages, status == 9 ? nomemory : "");
      if (status == 0) {
        EXPECT_TRUE(slurp(s.out) == slurp(free.out));
      }
    }
  }
  if (versions == 0) GTEST_SKIP() << "no memory cgroup can be made here: " << skipped;
  if (!skipped.empty()) std::cout << "[ SKIPPED  ] in part: " << skipped << "\n";
}

// A memory cgroup of either version limited to `bytes`, or nothing with
// `why` set.
std::optional<natjoin::testing::MemoryCgroup> anycgroup(std::size_t bytes, std::string& why) {
  std::optional<natjoin::testing::MemoryCgroup> cgroup = natjoin::testing::MemoryCgroup::make(1, bytes, why);
  if (cgroup) return cgroup;
  return natjoin::testing::MemoryCgroup::make(2, bytes, why);
}

TEST(Memory, RandomInputsInSmallCgroupsGiveTheUnlimitedBytes) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limits";
  // Inputs of a few megabytes, of one to four tables of random shapes, in
  // cgroups of 16 to 64 MiB: each completes with the bytes of a run
  // without the limit, going on from disk where it must; none ends with
  // status 9 or is killed.
  std::string why;
  if (!anycgroup(1 << 30, why)) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  std::mt19937 random(42);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const char* const names[] = {"a int", "b int", "c char"};
  for (int round = 0; round < 24; ++round) {
    const std::size_t tables = 1 + pick(4);
    std::string query = "q(";
    std::string body;
    for (std::size_t t = 0; t < tables; ++t) {
      query += (t ? ",T" : "T") + std::to_string(t);
      std::string header = "T" + std::to_string(t) + "(";
      std::size_t attrs = 0;
      for (std::size_t a = 0; a < 3; ++a)
        if (pick(2) == 0 || (a == 2 && attrs == 0)) header += (attrs++ ? ", " : "") + std::string(names[a]);
      body += header + ")\n";
      const std::size_t rows = pick(3) == 0 ? pick(50) : 20000 + pick(200000);
      const std::size_t range = 1 + pick(pick(2) ? 20 : 1000000);
      for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t a = 0; a < attrs; ++a) body += (a ? ", " : "") + std::to_string(pick(range));
        body += "\n";
      }
      body += "\n";
    }
    const std::string input = query + ")\n\n" + body;
    const std::size_t limit = std::size_t{16 + pick(49)} << 20;
    SCOPED_TRACE(query + ", " + std::to_string(input.size()) + " bytes in " + std::to_string(limit >> 20) + " MiB");
    const std::optional<natjoin::testing::MemoryCgroup> cgroup = anycgroup(limit, why);
    ASSERT_TRUE(cgroup) << why;
    Scratch free;
    spit(free.in, input);
    ASSERT_EQ(free.run({free.in, free.out}), 0);
    Scratch s;
    spit(s.in, input);
    EXPECT_EQ(s.run({s.in, s.out}, {.cgroup = cgroup->path()}), 0) << s.messages;
    EXPECT_TRUE(slurp(s.out) == slurp(free.out));
  }
}

TEST(Memory, ATemporaryDirectoryInMemoryIsNeverAKill) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limit";
  // /tmp a tmpfs, as many systems have it, and the run in a memory cgroup:
  // what the temporary files hold there is charged to the cgroup. With
  // TMPDIR unset the run spills to /var/tmp instead (a /tmp of 1 MB could
  // not hold its files); with TMPDIR=/tmp it ends saying that the
  // directory is in memory, never killed.
  std::string why;
  const std::optional<natjoin::testing::MemoryCgroup> cgroup = anycgroup(48 << 20, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  if (!fs::is_directory("/var/tmp")) GTEST_SKIP() << "no /var/tmp to spill to";
  // Outside /tmp, which the run's own /tmp hides.
  char pattern[] = "/var/tmp/natjoin-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string input = "q(R,S)\n\nR(a int, b int)\n" + randomrows(1500000, 1500000, 8) + "\nS(a int, c int)\n" +
                            randomrows(1500000, 1500000, 9);
  Scratch free;
  spit(free.in, input);
  ASSERT_EQ(free.run({free.in, free.out}), 0);
  const struct {
    const char* what;
    std::optional<std::string> tmpdir;
    std::string tmpfs;
    int status;
    std::string message;
  } cases[] = {
      {"TMPDIR unset, /tmp a tmpfs of 1 MB: /var/tmp", std::nullopt, "size=1m", 0, ""},
      {"TMPDIR=/tmp, a tmpfs", "/tmp", "size=1g", 13,
       "Ideiglenes fajl irasa sikertelen itt: /tmp (a konyvtar a memoriaban van, es a futas memoriaja elfogyott; a "
       "TMPDIR mutasson lemezen levo konyvtarra)!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const natjoin::testing::SetTmpdir tmpdir(c.tmpdir);
    spit(dir / "input.txt", input);
    const int status = execute({NATJOIN_BINARY, (dir / "input.txt").string(), (dir / "output.txt").string()},
                               dir / "stdout", dir / "stderr", {.cgroup = cgroup->path(), .tmpfs = c.tmpfs});
    if (status == natjoin::testing::notmpfs) {
      fs::remove_all(dir);
      GTEST_SKIP() << "no mount namespace with a tmpfs on /tmp can be made here";
    }
    EXPECT_EQ(status, c.status) << "-1: ended by a signal";
    EXPECT_EQ(slurp(dir / "stderr"), c.message);
    if (c.status == 0) {
      EXPECT_TRUE(slurp(dir / "output.txt") == slurp(free.out));
    }
  }
  fs::remove_all(dir);
}

TEST(Memory, FilesOpenAtOnceStayFewWhateverTheSkew) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "slow under the sanitizers";
  // A join that spills in 4 MB, its operands spread over many parts and a
  // value shared by 600 rows of each side split into blocks on several
  // levels: the files it holds open at once stay below 256.
  std::string left = "R(a int, b int)\n" + randomrows(200000, 200000, 11);
  std::string right = "S(a int, c int)\n" + randomrows(200000, 200000, 12);
  for (int i = 0; i < 600; ++i) {
    left += "7, " + std::to_string(i) + "\n";
    right += "7, " + std::to_string(i) + "\n";
  }
  const std::string input = "q(R,S)\n\n" + left + "\n" + right;
  Scratch free;
  spit(free.in, input);
  ASSERT_EQ(free.run({free.in, free.out}), 0);
  std::size_t most = 0;
  const auto count = [&most](pid_t pid) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (;;) {
      std::error_code error;
      std::size_t open = 0;
      for (fs::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) ++open;
      if (error) return;
      most = std::max(most, open);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  Scratch s;
  spit(s.in, input);
  std::thread counter;
  const int status =
      s.run({"--memory", "4M", s.in, s.out}, {.meanwhile = [&](pid_t pid) { counter = std::thread(count, pid); }});
  // The counter ends once the process is gone and its directory with it.
  if (counter.joinable()) counter.join();
  EXPECT_EQ(status, 0) << s.messages;
  EXPECT_TRUE(slurp(s.out) == slurp(free.out));
  EXPECT_GT(most, 20u) << "the run was not seen spilling";
  EXPECT_LT(most, 256u);
}

TEST(Memory, ACgroupTooSmallToRunInIsStatus14BeforeAnyFileChanges) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limit";
  // 10 MiB leave less than the least a run needs once the reserve is kept:
  // an input that may need more ends at once, its input and an older output
  // as they were; one that fits the least completes.
  std::string why;
  const std::optional<natjoin::testing::MemoryCgroup> cgroup = anycgroup(std::size_t{10} << 20, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  const struct {
    const char* what;
    std::string input;
    int status;
  } cases[] = {
      {"1.5 MB",
       "q(R,S)\n\nR(a int, b int)\n" + randomrows(60000, 60000, 61) + "\nS(a int, c int)\n" +
           randomrows(60000, 60000, 62),
       14},
      {"the example", "q(R,S)\n\nR(a int)\n1\n\nS(a int)\n1\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    spit(s.in, c.input);
    spit(s.out, "an older result\n");
    EXPECT_EQ(s.run({s.in, s.out}, {.cgroup = cgroup->path()}), c.status) << s.messages;
    if (c.status == 14) {
      EXPECT_EQ(s.messages.substr(0, 16), "A memoriakorlat ");
      EXPECT_EQ(slurp(s.in), c.input);
      EXPECT_EQ(slurp(s.out), "an older result\n");
    }
  }
}

TEST(Memory, WideRowsGoOnFromDiskWithTheUnlimitedBytes) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "slow under the sanitizers";
  // Two tables of 100 columns (a key and 99 short values), 60,000 rows a
  // side: a held row keeps four bytes for every value, as much as its text,
  // and the parts and pairs must be sized by what holding really takes.
  std::mt19937 random(41);
  const auto table = [&](const std::string& name) {
    std::string text = name + "(k int";
    for (int c = 0; c < 99; ++c) text += ", " + name + std::to_string(c) + " char";
    text += ")\n";
    for (int r = 0; r < 60000; ++r) {
      text += std::to_string(random() % 60000);
      for (int c = 0; c < 99; ++c) text += ", " + std::string(1, static_cast<char>('a' + random() % 8)) + "x";
      text += "\n";
    }
    return text + "\n";
  };
  const std::string input = "q(R,S)\n\n" + table("R") + table("S");
  Scratch free;
  spit(free.in, input);
  ASSERT_EQ(free.run({free.in, free.out}), 0);
  for (const char* memory : {"12M", "16M", "24M"}) {
    SCOPED_TRACE(memory);
    Scratch s;
    spit(s.in, input);
    EXPECT_EQ(s.run({"--memory", memory, s.in, s.out}), 0) << s.messages;
    EXPECT_TRUE(slurp(s.out) == slurp(free.out));
  }
}

TEST(Memory, ALimitOnOpenFilesIsKeptOrSaidSo) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "slow under the sanitizers";
  // A join that spills in 4 MB under limits on open files: the plan fits
  // its parts and blocks to the limit and completes with the unlimited
  // bytes; where the limit leaves too few files for that, the run says so
  // (status 13), never that memory ran out.
  const std::string input = "q(R,S)\n\nR(a int, b int)\n" + randomrows(400000, 400000, 71) + "\nS(a int, c int)\n" +
                            randomrows(400000, 400000, 72);
  Scratch free;
  spit(free.in, input);
  ASSERT_EQ(free.run({free.in, free.out}), 0);
  for (const rlim_t files : {rlim_t{48}, rlim_t{32}, rlim_t{24}, rlim_t{20}, rlim_t{16}}) {
    SCOPED_TRACE(files);
    Scratch s;
    spit(s.in, input);
    const int status = s.run({"--memory", "4M", s.in, s.out}, {.files = files});
    if (files >= 32) {
      EXPECT_EQ(status, 0) << s.messages;
    }
    EXPECT_TRUE(status == 0 || status == 13) << status << ": " << s.messages;
    if (status == 0) {
      EXPECT_TRUE(slurp(s.out) == slurp(free.out));
    } else {
      EXPECT_EQ(s.messages, "Ideiglenes fajl nem nyithato meg: Too many open files!\n");
    }
  }
}

TEST(Memory, AKilledRunLeavesNoTemporaryFile) {
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limit";
  // A run that does not fit its cgroup goes on with temporary files; ended
  // by SIGKILL while it holds them, it leaves none behind.
  std::string why;
  const auto either = [&why]() {
    std::optional<natjoin::testing::MemoryCgroup> cgroup = natjoin::testing::MemoryCgroup::make(1, 32 << 20, why);
    if (cgroup) return cgroup;
    return natjoin::testing::MemoryCgroup::make(2, 32 << 20, why);
  };
  const std::optional<natjoin::testing::MemoryCgroup> cgroup = either();
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  const natjoin::testing::TempDir temp;
  const natjoin::testing::SetTmpdir tmpdir(temp.path.string());
  Scratch s;
  spit(s.in, "q(R,R)\n\nR(a int, b int)\n" + randomrows(5000000, 5000000, 3));
  bool held = false;  // the run was seen holding a file of the temporary directory
  const auto killwhileheld = [&](pid_t pid) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int tries = 0; tries < 3000 && !held; ++tries) {
      std::error_code error;
      for (const auto& fd : fs::directory_iterator(fds, error)) {
        const fs::path target = fs::read_symlink(fd.path(), error);
        if (!error && target.string().starts_with(temp.path.string())) held = true;
      }
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
  };
  const int status = s.run({s.in, s.out}, {.cgroup = cgroup->path(), .meanwhile = killwhileheld});
  EXPECT_TRUE(held);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(fs::is_empty(temp.path));
}

TEST(Signals, AStoppedRunLeavesNoOutputAndAnIgnoredSignalStaysIgnored) {
  // A join whose output is written for a while; each signal comes once the
  // output holds a few megabytes, half written.
  const std::string input = "q(R,S)\n\nR(a int, b int)\n" + randomrows(1000000, 1000000, 21) + "\nS(a int, c int)\n" +
                            randomrows(1000000, 1000000, 22);
  Scratch free;
  spit(free.in, input);
  ASSERT_EQ(free.run({free.in, free.out}), 0);
  const struct {
    const char* what;
    int signal;
    bool ignored;  // the run is started with it ignored (nohup, a background job)
  } cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGHUP", SIGHUP, false},
      {"SIGXCPU (a CPU time limit)", SIGXCPU, false},
      {"SIGHUP under nohup", SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    spit(s.in, input);
    bool sent = false;
    const auto whenhalfwritten = [&](pid_t pid) {
      for (int tries = 0; tries < 20000 && !sent; ++tries) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(s.out, error);
        if (!error && size > (std::uintmax_t{4} << 20)) {
          sent = kill(pid, c.signal) == 0;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    };
    const int status = s.run({s.in, s.out}, {.meanwhile = whenhalfwritten,
                                             .ignored = c.ignored ? std::vector<int>{c.signal} : std::vector<int>{}});
    ASSERT_TRUE(sent) << "the output never grew";
    if (c.ignored) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(slurp(s.out) == slurp(free.out));
    } else {
      EXPECT_EQ(status, -1) << "ended by the signal";
      EXPECT_FALSE(fs::exists(s.out));
    }
  }
}

TEST(Signals, AStopWhileTheInputIsAwaitedLeavesNoOutput) {
  // A FIFO no writer has opened yet: the run waits for its input with the
  // output open; stopped then, it leaves no output.
  Scratch s;
  ASSERT_EQ(mkfifo(s.in.c_str(), 0600), 0);
  spit(s.out, "an older result\n");
  bool sent = false;
  const auto whenwaiting = [&](pid_t pid) {
    for (int tries = 0; tries < 5000 && !sent; ++tries) {
      std::error_code error;
      if (fs::file_size(s.out, error) == 0 && !error) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // now in open() on the FIFO
        sent = kill(pid, SIGTERM) == 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
  };
  EXPECT_EQ(s.run({s.in, s.out}, {.meanwhile = whenwaiting}), -1);
  EXPECT_TRUE(sent) << "the output was never opened";
  EXPECT_FALSE(fs::exists(s.out));
}

TEST(Limits, AFileSizeLimitIsAWriteFailureAndLeavesNoOutput) {
  // A join whose result is four times its input: each row of R meets four
  // of S.
  std::string r = "R(a int, b char)\n";
  std::string t = "S(a int, c char)\n";
  for (int i = 0; i < 60000; ++i) {
    r += std::to_string(i) + ", r" + std::to_string(i) + "\n";
    for (int k = 0; k < 4; ++k) t += std::to_string(i) + ", s" + std::to_string(k) + "\n";
  }
  const std::string input = "q(R,S)\n\n" + r + "\n" + t;
  const struct {
    const char* what;
    std::vector<std::string> options;
    rlim_t limit;
    int status;
    std::string message;  // how its message begins
  } cases[] = {
      {"the input's line end", {}, input.size(), 4, "Input file megnyitasa sikertelen!"},
      {"the output, past the echo", {}, input.size() + 4096, 7, "Output file irasa sikertelen!"},
      {"a temporary file, the rows a spilled step makes",
       {"--memory", "4M"},
       input.size() + 4096,
       13,
       "Ideiglenes fajl irasa sikertelen itt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const natjoin::testing::TempDir temp;
    const natjoin::testing::SetTmpdir tmpdir(temp.path.string());
    Scratch s;
    spit(s.in, input);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {s.in, s.out});
    EXPECT_EQ(s.run(args, {.filesize = c.limit}), c.status) << s.messages;
    EXPECT_EQ(s.messages.substr(0, c.message.size()), c.message);
    EXPECT_FALSE(fs::exists(s.out));
    EXPECT_TRUE(fs::is_empty(temp.path));
  }
}

TEST(Faults, StrictToStandardOutputWritesNothingBeforeTheWarningsAreKnown) {
  // An echo of 6 MB, past any buffer: held in a temporary file until the
  // warnings are known, then written whole, or not at all.
  const std::string rows = "R(a int, b int)\n" + randomrows(400000, 400000, 51);
  const struct {
    const char* what;
    std::string input;
    int status;
  } cases[] = {
      {"no warning", "q(R)\n\n" + rows, 0},
      {"a warning", "q(R)\n\n7, orphan\n" + rows, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    spit(s.in, c.input);
    ASSERT_EQ(s.run({s.in, s.out}), 0);
    spit(s.in, c.input);
    EXPECT_EQ(s.run({"--strict", s.in, "-"}), c.status);
    EXPECT_TRUE(slurp(s.dir / "stdout") == (c.status == 0 ? slurp(s.out) : std::optional<std::string>("")));
  }
}

TEST(Faults, TwoRunsOnOneOutputNeverMixTheirBytes) {
  // The first run writes a large output for a while; a second on the same
  // OUTPUT starts meanwhile: it waits for the first, then writes its own
  // bytes alone; stopped while it waits, it leaves the first's result.
  const std::string large = "q(R,S)\n\nR(a int, b int)\n" + randomrows(1000000, 1000000, 31) + "\nS(a int, c int)\n" +
                            randomrows(1000000, 1000000, 32);
  const std::string small = "q(R)\n\nR(a int)\n1\n";
  Scratch alone;
  spit(alone.in, large);
  ASSERT_EQ(alone.run({alone.in, alone.out}), 0);
  spit(alone.in, small);
  ASSERT_EQ(alone.run({alone.in, alone.dir / "small.txt"}), 0);
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the second stopped while it waits" : "both complete");
    Scratch s;
    const fs::path second = s.dir / "second.txt";
    spit(s.in, large);
    spit(second, small);
    int status = -2;
    const auto whilewriting = [&](pid_t) {
      for (int tries = 0; tries < 20000; ++tries) {
        std::error_code error;
        if (fs::file_size(s.out, error) > (std::uintmax_t{4} << 20) && !error) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const auto stop = [&](pid_t pid) {
        if (!stopped) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(pid, SIGTERM);
      };
      status = execute({NATJOIN_BINARY, second, s.out}, s.dir / "stdout2", s.dir / "stderr2", {.meanwhile = stop});
    };
    EXPECT_EQ(s.run({s.in, s.out}, {.meanwhile = whilewriting}), 0);
    EXPECT_EQ(status, stopped ? -1 : 0);
    EXPECT_TRUE(slurp(s.out) == (stopped ? slurp(alone.out) : slurp(alone.dir / "small.txt")));
  }
}

// Writes `text` into descriptor fd after `delay`, then closes it.
std::thread writer(int fd, std::string text, std::chrono::milliseconds delay) {
  return std::thread([fd, text = std::move(text), delay] {
    std::this_thread::sleep_for(delay);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  });
}

TEST(Pipes, AnInputThatIsNotAFileIsReadAsOneWithTheSameBytes) {
  // An input that is a pipe or a FIFO is never written to: natjoin reads it
  // as if one line end had been appended, and writes what it writes for a
  // regular file of the same bytes. Over 64 KB (here about 130 KB) fill a
  // pipe, and a writer
  // that waits lets natjoin find the pipe empty at first.
  const std::string big =
      "q(R,S)\n\nR(a int, b char)\n" +
      joined(6000, "\n", [](std::size_t i) { return std::to_string(i % 700) + ", r" + std::to_string(i); }) +
      "\n\nS(a int, c char)\n" +
      joined(6000, "\n", [](std::size_t i) { return std::to_string(i % 900) + ", s" + std::to_string(i); });
  const std::string small = "eredmeny(R,S)\n\nR(a int, b char)\n1, x\n2, y\n\nS(a int, d int)\n1, 10\n1, 11\n3, 12\n";
  struct Case {
    const char* what;
    std::string input;
    bool fifo;  // a named FIFO, else a pipe on standard input
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"a pipe of over 64 KB", big, false, std::chrono::milliseconds(0)},
      {"a pipe whose writer waits", small, false, std::chrono::milliseconds(300)},
      {"a pipe whose last line has no line end", small.substr(0, small.size() - 1), false,
       std::chrono::milliseconds(0)},
      {"a FIFO of over 64 KB", big, true, std::chrono::milliseconds(0)},
      {"a FIFO whose writer waits", small, true, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch regular;
    spit(regular.in, c.input);
    ASSERT_EQ(regular.run({regular.in, regular.out}), 0);
    Scratch s;
    int status = -1;
    if (c.fifo) {
      const fs::path fifo = s.dir / "fifo";
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      // Opening a FIFO waits for the other end: the writer opens it once natjoin does.
      std::thread feeder([&] { writer(open(fifo.c_str(), O_WRONLY | O_CLOEXEC), c.input, c.delay).join(); });
      status = s.run({fifo, s.out});
      feeder.join();
    } else {
      int ends[2];
      ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
      std::thread feeder = writer(ends[1], c.input, c.delay);
      status = s.run({c.delay.count() ? "/dev/stdin" : "-", s.out}, {.input = ends[0]});
      close(ends[0]);
      feeder.join();
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s.messages, "");
    EXPECT_TRUE(slurp(s.out) == slurp(regular.out));
  }
}

TEST(Arguments, NamesThatLookLikeOptions) {
  // An option stands anywhere and is taken for one; a file whose name
  // begins with "-" is reached as ./NAME or after "--".
  const std::string input = "q(R)\n\nR(a)\n1\n";
  const std::string output = "q(R)\n\nR(a)\n1\n\n\nresult(a)\n1\n\n";
  struct Case {
    std::vector<std::string> args;
    bool joins;  // else help is shown and no file touched
  };
  const Case cases[] = {
      {{"./--help", "out"}, true}, {{"--", "--help", "out"}, true}, {{"--help", "--", "out"}, false},
      {{"--help", "out"}, false},  {{"out", "--help"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Scratch s;
    spit(s.dir / "--help", input);
    std::vector<std::string> command{NATJOIN_BINARY};
    command.insert(command.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(execute(command, s.dir / "stdout", s.dir / "stderr", {.cwd = s.dir}), 0);
    EXPECT_EQ(slurp(s.dir / "stdout")
                  .value_or("")
                  .starts_with("Hasznalat: natjoin [--strict] [--memory MERET] [--] INPUT|- OUTPUT|-\n"),
              !c.joins);
    EXPECT_EQ(slurp(s.dir / "--help"), c.joins ? input + "\n" : input);
    EXPECT_EQ(slurp(s.dir / "out"), c.joins ? std::optional(output) : std::nullopt);
  }
  for (const char* option : {"--help", "--version"}) {  // standard output a full device
    SCOPED_TRACE(option);
    Scratch s;
    EXPECT_EQ(execute({NATJOIN_BINARY, option}, "/dev/full", s.dir / "stderr"), 7);
    EXPECT_EQ(slurp(s.dir / "stderr"), "Standard output irasa sikertelen!\n");
  }
  // The result on standard output, when it cannot be written.
  Scratch s;
  spit(s.in, input);
  EXPECT_EQ(execute({NATJOIN_BINARY, s.in, "-"}, "/dev/full", s.dir / "stderr"), 7);
  EXPECT_EQ(slurp(s.dir / "stderr"), "Standard output irasa sikertelen!\n");
}

TEST(Faults, WithoutThreadsOrHugePagesTheResultIsTheSame) {
  // Large enough for every thread natjoin may start (several readers, a
  // writing thread, join steps on threads) and every kind of large block on
  // 2 MB pages (tables, index, result rows, I/O buffers).
  const std::string rows =
      joined(150000, "\n", [](std::size_t i) { return std::to_string(i % 90000) + ", value " + std::to_string(i); });
  const std::string input = "q(R,S)\n\nR(a int, b char)\n" + rows + "\n\nS(a int, c char)\n" + rows + "\n";
  struct Case {
    const char* what;
    Limits limits;
  };
  const Case cases[] = {
      // A 4 GiB stack limit makes every new thread ask for a 4 GiB stack,
      // which 1 GiB of address space refuses, so each part runs on the main
      // thread. (Not under the sanitizers, which need more address space.)
      {"without threads", {.memory = rlim_t{1} << 30, .stack = rlim_t{1} << 32}},
      {"without huge pages", {.hugepages = false}},
  };
  Scratch normal;
  spit(normal.in, input);
  ASSERT_EQ(normal.run({normal.in, normal.out}), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (natjoin::testing::sanitized && c.limits.stack) continue;
    Scratch s;
    spit(s.in, input);
    EXPECT_EQ(s.run({s.in, s.out}, c.limits), 0);
    EXPECT_EQ(s.messages, "");
    EXPECT_TRUE(slurp(s.out) == slurp(normal.out));
  }
}

}  // namespace
