// End-to-end tests of natjoin-sql against the real engines: the rows sqlite3
// and DuckDB give from its scripts must be the rows natjoin writes, byte for
// byte, on every fixture and on random inputs; and its refusals and statuses.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"

namespace {

namespace fs = std::filesystem;
using natjoin::testing::execute;
using natjoin::testing::slurp;
using natjoin::testing::spit;
using natjoin::testing::TempDir;

const std::string sqlite3 = NATJOIN_SQLITE3;       // empty when not found
const std::string node = NATJOIN_NODE;             // empty when not found
const std::string runner = NATJOIN_DUCKDB_RUNNER;  // tools/duckdb/run.mjs
const std::string psql = NATJOIN_PSQL;             // empty when not found
const char* const noduckdb = "DuckDB's client is not installed (npm ci --prefix tools/duckdb)";

bool hasduckdb() {
  return !node.empty() && fs::exists(fs::path(runner).parent_path() / "node_modules" / "@duckdb" / "node-api");
}

// A PostgreSQL server of the tests' own: a new cluster in a temporary
// directory, listening on a Unix socket in that directory alone (no TCP),
// started by the first test that needs it and stopped when the tests end,
// however they end. The server will not run as root: as root, the cluster
// is the postgres user's.
class Postgres : public ::testing::Environment {
 public:
  // The directory of the server's socket, or empty when there is no server,
  // with why() saying why.
  static const std::string& socket() {
    if (!started_) start();
    return socket_;
  }
  static const std::string& why() { return why_; }

  void TearDown() override {
    if (socket_.empty()) return;
    run(asowner({std::string(NATJOIN_PG_BIN) + "/pg_ctl", "-D", socket_ + "/data", "-m", "immediate", "-w", "stop"}),
        socket_);
    fs::remove_all(socket_);
    socket_.clear();
  }

 private:
  static std::vector<std::string> asowner(std::vector<std::string> command) {
    if (geteuid() == 0) command.insert(command.begin(), {"runuser", "-u", "postgres", "--"});
    return command;
  }
  // Runs `command`, its output kept in `dir`; true when it succeeds.
  static bool run(const std::vector<std::string>& command, const std::string& dir) {
    return execute(command, fs::path(dir) / "pg-stdout", fs::path(dir) / "pg-stderr") == 0;
  }
  static void start() {
    started_ = true;
    if (std::string(NATJOIN_PG_BIN).empty() || psql.empty()) {
      why_ = "PostgreSQL is not installed (postgresql, with its server)";
      return;
    }
    char pattern[] = "/tmp/natjoin-pg-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    if (geteuid() == 0) {
      const passwd* owner = getpwnam("postgres");
      if (owner == nullptr || chown(dir.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        why_ = "no postgres user to own the cluster";
        fs::remove_all(dir);
        return;
      }
    }
    socket_ = dir;
    const std::string bin = NATJOIN_PG_BIN;
    if (!run(asowner({bin + "/initdb", "-D", dir + "/data", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8",
                      "--auth=trust"}),
             dir) ||
        !run(asowner({bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/data/log", "-w", "-o",
                      "-k " + dir + " -c listen_addresses='' -c fsync=off", "start"}),
             dir)) {
      why_ = "the server did not start: " + slurp(fs::path(dir) / "pg-stderr").value_or("?");
      fs::remove_all(dir);
      socket_.clear();
    }
  }

  static inline bool started_ = false;
  static inline std::string socket_;
  static inline std::string why_;
};

const auto* const postgres = ::testing::AddGlobalTestEnvironment(new Postgres);

// What one program run left.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

Outcome run(const std::vector<std::string>& args, const fs::path& dir) {
  Outcome r;
  r.status = execute(args, dir / "stdout", dir / "stderr");
  r.out = slurp(dir / "stdout").value_or("?");
  r.err = slurp(dir / "stderr").value_or("?");
  return r;
}

// The rows natjoin writes after its result(...) line, from its output file.
std::string resultrows(const std::string& output) {
  const std::size_t head = output.rfind("\nresult(");
  if (head == std::string::npos) return "?";
  const std::size_t first = output.find('\n', head + 1) + 1;
  return output.substr(first, output.size() - 1 - first);
}

// natjoin's run on `input`: its status, messages and result rows.
Outcome natjoin(const std::string& input, const TempDir& dir) {
  spit(dir.file("natjoin-input"), input);
  Outcome r = run({NATJOIN_BINARY, dir.file("natjoin-input"), dir.file("natjoin-output")}, dir.path);
  r.out = r.status == 0 ? resultrows(slurp(dir.file("natjoin-output")).value_or("?")) : "";
  return r;
}

// natjoin-sql's export of `input` into `name` under `dir`.
Outcome exportto(const std::string& input, const std::string& dialect, const TempDir& dir, const std::string& name) {
  spit(dir.file(name + ".txt"), input);
  return run({NATJOIN_SQL_BINARY, "--dialect", dialect, dir.file(name + ".txt"), dir.file(name)}, dir.path);
}

// Runs the scripts in `dirs` with the dialect's engine; true when it succeeds.
bool runscripts(const std::string& dialect, const std::vector<std::string>& dirs, const TempDir& dir) {
  if (dialect == "postgres") {
    for (const std::string& d : dirs) {
      const Outcome r =
          run({"/bin/sh", "-c", "cd \"$1\" && \"$2\" -X -q -h \"$3\" -U postgres -d postgres -f query.sql", "sh", d,
               psql, Postgres::socket()},
              dir.path);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (r.status != 0) return false;
    }
    return true;
  }
  if (dialect == "duckdb") {
    std::vector<std::string> args{node, runner};
    args.insert(args.end(), dirs.begin(), dirs.end());
    const Outcome r = run(args, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
  }
  for (const std::string& d : dirs) {
    const Outcome r = run({"/bin/sh", "-c", "cd \"$1\" && \"$2\" < query.sql", "sh", d, sqlite3}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.status != 0) return false;
  }
  return true;
}

// Exports every input, runs all their scripts, and compares each result with
// natjoin's: status, warnings and rows.
void compare(const std::vector<std::string>& inputs, const std::string& dialect) {
  const TempDir dir;
  std::vector<Outcome> expected;
  std::vector<std::string> exported;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    expected.push_back(natjoin(inputs[i], dir));
    const Outcome made = exportto(inputs[i], dialect, dir, "e" + std::to_string(i));
    ASSERT_EQ(made.status, expected.back().status) << made.err;
    ASSERT_EQ(made.err, expected.back().err);
    if (made.status == 0) exported.push_back(dir.file("e" + std::to_string(i)));
  }
  ASSERT_TRUE(runscripts(dialect, exported, dir));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (expected[i].status != 0) continue;
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    EXPECT_EQ(slurp(dir.file("e" + std::to_string(i)) + "/result.txt").value_or("?"), expected[i].out);
  }
}

// The input of every end-to-end fixture whose run reaches the join.
std::vector<std::string> fixtureinputs() {
  std::vector<std::string> inputs;
  for (const auto& entry : fs::directory_iterator(NATJOIN_CASES)) {
    const fs::path d = entry.path();
    if (!fs::exists(d / "input.txt") || !fs::exists(d / "expected.txt") || fs::exists(d / "status") ||
        fs::exists(d / "args"))
      continue;
    inputs.push_back(slurp(d / "input.txt").value_or(""));
  }
  EXPECT_GE(inputs.size(), 8u);
  return inputs;
}

TEST(SqlExport, SqliteGivesNatjoinsRowsOnEveryFixture) {
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed";
  compare(fixtureinputs(), "sqlite");
}

TEST(SqlExport, DuckdbGivesNatjoinsRowsOnEveryFixture) {
  if (!hasduckdb()) GTEST_SKIP() << noduckdb;
  compare(fixtureinputs(), "duckdb");
}

TEST(SqlExport, PostgresGivesNatjoinsRowsOnEveryFixture) {
  if (Postgres::socket().empty()) GTEST_SKIP() << Postgres::why();
  compare(fixtureinputs(), "postgres");
}

// Small random inputs: up to four tables, some with the same name, of
// attributes that repeat across tables (one written with two blanks), rows
// that repeat, empty tables, and awkward values; queries that name tables
// twice, name unknown ones or share nothing (products). `utf8`: values are
// valid UTF-8, as DuckDB requires.
std::vector<std::string> randominputs(int count, unsigned seed, bool utf8) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> attrs = {"a int", "b int", "a char", "c int", "d char", "a  int"};
  std::vector<std::string> values = {"1",    "2",     "1",         "x y", "q\"t\"", "t\tb",
                                     "r\rs", "tail ", "\xc3\xa9t", "'s",  "NULL"};
  if (!utf8) values.push_back("\xff\xfe");
  const std::vector<std::string> names = {"R", "S", "T"};
  std::vector<std::string> inputs;
  for (int i = 0; i < count; ++i) {
    std::string text = "q(";
    for (std::size_t n = 1 + pick(4), k = 0; k < n; ++k) text += (k ? "," : "") + (pick(6) == 0 ? "X" : names[pick(3)]);
    text += ")\nignored\n";
    for (std::size_t t = 0, tables = 1 + pick(4); t < tables; ++t) {
      const std::size_t width = 1 + pick(3);
      text += names[pick(3)] + "(";
      for (std::size_t a = 0; a < width; ++a) text += (a ? ", " : "") + attrs[pick(attrs.size())];
      text += ")\n";
      const std::size_t distinct = 1 + pick(values.size());  // few distinct values in some tables
      for (std::size_t r = 0, rows = pick(4) == 0 ? 0 : pick(7); r < rows; ++r) {
        std::string line;
        const std::size_t given = width - (pick(5) == 0 ? 1 : 0);  // now and then a missing, empty value
        for (std::size_t a = 0; a < given; ++a) line += (a ? ", " : "") + values[pick(distinct)];
        text += (line.empty() ? " " : line) + (pick(6) == 0 ? "\r\n" : "\n");
      }
      text += "\n";
    }
    inputs.push_back(text);
  }
  return inputs;
}

// Random inputs per engine: fewer where natjoin and natjoin-sql run under a
// sanitizer.
constexpr int randomruns = natjoin::testing::sanitized ? 60 : 300;

TEST(SqlExport, SqliteGivesNatjoinsRowsOnRandomInputs) {
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed";
  compare(randominputs(randomruns, 20261215, false), "sqlite");
}

TEST(SqlExport, DuckdbGivesNatjoinsRowsOnRandomInputs) {
  if (!hasduckdb()) GTEST_SKIP() << noduckdb;
  compare(randominputs(randomruns, 1512, true), "duckdb");
}

TEST(SqlExport, PostgresGivesNatjoinsRowsOnRandomInputs) {
  if (Postgres::socket().empty()) GTEST_SKIP() << Postgres::why();
  compare(randominputs(randomruns, 4242, true), "postgres");
}

TEST(SqlExport, RefusalsAndStatuses) {
  const std::string good = "q(R,S)\n\nR(a int)\n1\n\nS(a int, b char)\n1, x\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // IN: the input; DIR: a new directory; DIR/x: x in the test's directory
    std::string input;              // none: no input file
    int status;
    std::string err;
    bool wrote;  // DIR holds the export afterwards
  };
  const std::string nul = std::string("q(R)\n\nR(a)\n1\nx\0y\n", 17);
  const std::vector<Case> cases = {
      {"an export", {"IN", "DIR"}, good, 0, "", true},
      {"into an empty directory", {"--dialect=duckdb", "IN", "DIR/empty"}, good, 0, "", true},
      {"a directory that holds files", {"IN", "DIR/full"}, good, 10, "A kimeneti konyvtar nem ures!\n", false},
      {"a directory in a missing one", {"IN", "DIR/missing/out"}, good, 11, "A kimeneti konyvtar nem irhato!\n", false},
      {"a file in the directory's place", {"IN", "DIR/file"}, good, 11, "A kimeneti konyvtar nem irhato!\n", false},
      {"no input", {"IN", "DIR"}, "", 2, "Input file megnyitasa sikertelen!\n", false},
      {"no table named",
       {"IN", "DIR"},
       "q(X)\n\nR(a)\n1\n",
       5,
       "Figyelmeztetes: 1. sor: nincs \"X\" nevu tabla, kimarad!\nNincs a lekerdezesben megnevezett tabla!\n",
       false},
      {"warnings as natjoin's",
       {"IN", "DIR"},
       "q(R)\n\n7\nR(a)\n1, 2\n",
       0,
       "Figyelmeztetes: 3. sor: adatsor tabla nelkul, nem tarolodik!\n"
       "Figyelmeztetes: 5. sor: tobb ertek, mint attributum; a felesleg elhagyva!\n",
       true},
      {"a NUL byte in a named table",
       {"IN", "DIR"},
       nul,
       12,
       "Hiba: 5. sor: NUL bajt, amit az SQL motor nem ad vissza hiven!\n",
       false},
      {"a NUL byte in a table not named", {"IN", "DIR"}, "q(S)\n\n" + nul.substr(6) + "\nS(b)\n2\n", 0, "", true},
      {"text that is not UTF-8, for DuckDB",
       {"--dialect", "duckdb", "IN", "DIR"},
       "q(R)\n\nR(a)\n1\n\xff\n",
       12,
       "Hiba: 5. sor: NUL bajt vagy nem UTF-8 szoveg, amit a DuckDB nem ad vissza hiven!\n",
       false},
      {"an attribute that is not UTF-8, for DuckDB",
       {"--dialect", "duckdb", "IN", "DIR"},
       "q(R)\n\nR(\xe9)\n1\n",
       12,
       "Hiba: 3. sor: NUL bajt vagy nem UTF-8 szoveg, amit a DuckDB nem ad vissza hiven!\n",
       false},
      {"text that is not UTF-8, for PostgreSQL",
       {"--dialect=postgres", "IN", "DIR"},
       "q(R)\n\nR(a)\n1\n\xc3\n",
       12,
       "Hiba: 5. sor: NUL bajt vagy nem UTF-8 szoveg, amit a PostgreSQL (UTF8 kodolassal) nem ad vissza hiven!\n",
       false},
      {"text that is not UTF-8, for sqlite3", {"IN", "DIR"}, "q(R)\n\nR(a)\n1\n\xff\n", 0, "", true},
      {"one file name",
       {"IN"},
       good,
       1,
       "Keves parameter!\nHasznalat: natjoin-sql [--dialect sqlite|duckdb|postgres] INPUT DIR\n",
       false},
      {"three",
       {"IN", "DIR", "x"},
       good,
       1,
       "Tul sok parameter!\nHasznalat: natjoin-sql [--dialect sqlite|duckdb|postgres] INPUT DIR\n",
       false},
      {"an unknown dialect",
       {"--dialect", "oracle", "IN", "DIR"},
       good,
       1,
       "Ismeretlen dialektus: oracle\nHasznalat: natjoin-sql [--dialect sqlite|duckdb|postgres] INPUT DIR\n",
       false},
      {"an unknown option",
       {"-x", "IN", "DIR"},
       good,
       1,
       "Ismeretlen kapcsolo: -x\nHasznalat: natjoin-sql [--dialect sqlite|duckdb|postgres] INPUT DIR\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    fs::create_directory(dir.path / "empty");
    fs::create_directory(dir.path / "full");
    spit(dir.path / "full" / "x", "");
    spit(dir.path / "file", "");
    const std::string in = dir.file("input.txt");
    if (!c.input.empty()) spit(in, c.input);
    std::vector<std::string> args{NATJOIN_SQL_BINARY};
    std::string out;
    for (const std::string& a : c.args) {
      args.push_back(a == "IN" ? in : a == "DIR" ? dir.file("out") : a.starts_with("DIR/") ? dir.file(a.substr(4)) : a);
      if (a.starts_with("DIR")) out = args.back();
    }
    const Outcome r = run(args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(fs::exists(fs::path(out) / "query.sql"), c.wrote);
    if (!c.input.empty()) {
      EXPECT_EQ(slurp(in), c.input) << "the input is not changed";
    }
  }
}

TEST(SqlExport, HelpAndVersion) {
  const TempDir dir;
  const Outcome help = run({NATJOIN_SQL_BINARY, "--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Hasznalat: natjoin-sql [--dialect sqlite|duckdb|postgres] INPUT DIR\n"))
      << help.out;
  EXPECT_NE(help.out.find("man natjoin-sql"), std::string::npos);
  EXPECT_EQ(help.err, "");
  const Outcome version = run({NATJOIN_SQL_BINARY, "--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "natjoin-sql " NATJOIN_VERSION "\n");
  for (const char* option : {"--help", "--version"}) {  // standard output a full device
    SCOPED_TRACE(option);
    EXPECT_EQ(execute({NATJOIN_SQL_BINARY, option}, "/dev/full", dir.path / "stderr"), 7);
    EXPECT_EQ(slurp(dir.path / "stderr"), "Standard output irasa sikertelen!\n");
  }
}

TEST(SqlExport, AWideHeaderJoinedWithItself) {
  // 100,000 attributes, each shared with the table's second instance: the
  // script names each once in the result and once in a condition.
  const TempDir dir;
  std::string header = "R(";
  for (int i = 0; i < 100000; ++i) header += (i ? ", a" : "a") + std::to_string(i) + " int";
  const Outcome made = exportto("q(R,R)\n\n" + header + ")\n1\n", "sqlite", dir, "wide");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string script = slurp(dir.file("wide") + "/query.sql").value_or("");
  EXPECT_NE(script.find("s1.\"100000:a99999int\" = s2.\"100000:a99999int\""), std::string::npos);
  EXPECT_EQ(script.find("s2.\"100000:a99999int\" ||"), std::string::npos);
}

}  // namespace
