// End-to-end tests of natjoin-sql against the real engines: the rows sqlite3
// and DuckDB give from its scripts must be the rows natjoin writes, byte for
// byte, on every fixture and on random inputs; and its refusals and statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engines.h"

namespace {

namespace fs = std::filesystem;
using natjoin::testing::execute;
using natjoin::testing::exportto;
using natjoin::testing::fixtureinputs;
using natjoin::testing::natjoin;
using natjoin::testing::Ran;
using natjoin::testing::randominputs;
using natjoin::testing::run;
using natjoin::testing::slurp;
using natjoin::testing::spit;
using natjoin::testing::TempDir;

// The paths come in as macros, so they are fixed when the tests are built; an empty string is how
// a test learns that an engine is absent.
const std::string sqlite3 = NATJOIN_SQLITE3;       // empty when not found
const std::string node = NATJOIN_NODE;             // empty when not found
const std::string runner = NATJOIN_DUCKDB_RUNNER;  // tools/duckdb/run.mjs
const std::string psql = NATJOIN_PSQL;             // empty when not found
const char* const noduckdb = "DuckDB's client is not installed (npm ci --prefix tools/duckdb)";

// Decides from the file system alone, without starting node: the client has to lie in node_modules
// beside the runner script, and node itself has to be known.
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
    // start() sets started_ before anything can fail, so a failed start is not tried again by the
    // next test; later calls just return the same empty socket_ and why() keeps its reason.
    if (!started_) start();
    return socket_;
  }
  static const std::string& why() { return why_; }

  // googletest calls this once the tests are over. An empty socket_ means that no test asked for
  // the server or that it did not start, and then there is nothing to stop or delete.
  void TearDown() override {
    if (socket_.empty()) return;
    // Immediate mode skips the orderly shutdown, which costs nothing as the data is deleted next.
    // -w waits until the server is gone, so that remove_all() does not race with a process still
    // writing in the directory. The unqualified run() here is the class's own, not the one from
    // engines.h.
    run(asowner({std::string(NATJOIN_PG_BIN) + "/pg_ctl", "-D", socket_ + "/data", "-m", "immediate", "-w", "stop"}),
        socket_);
    fs::remove_all(socket_);
    socket_.clear();
  }

 private:
  // Prefixes runuser only when the effective user is root; otherwise the command comes back
  // unchanged and the cluster belongs to whoever runs the tests. Whatever touches the data
  // directory (initdb, pg_ctl start and stop) has to go through here, so that it runs as the same
  // owner.
  static std::vector<std::string> asowner(std::vector<std::string> command) {
    if (geteuid() == 0) command.insert(command.begin(), {"runuser", "-u", "postgres", "--"});
    return command;
  }
  // Runs `command`, its output kept in `dir`; true when it succeeds.
  static bool run(const std::vector<std::string>& command, const std::string& dir) {
    // The output files have the same names for each command, so start() finds the messages of the
    // command that failed last in pg-stderr.
    return execute(command, fs::path(dir) / "pg-stdout", fs::path(dir) / "pg-stderr") == 0;
  }
  static void start() {
    started_ = true;
    // Returning here leaves socket_ empty, which is what the tests check before they skip with
    // why_.
    if (std::string(NATJOIN_PG_BIN).empty() || psql.empty()) {
      why_ = "PostgreSQL is not installed (postgresql, with its server)";
      return;
    }
    // mkdtemp() writes the name it chose over the X's, so the pattern must be a writable array and
    // not a pointer to a literal. The path is also kept short by standing directly in /tmp: the
    // path of a Unix socket has to fit in about a hundred bytes.
    char pattern[] = "/tmp/natjoin-pg-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    // mkdtemp() makes the directory for its creator alone (mode 0700). Made by root, it has to be
    // handed to the postgres user, or initdb and the server, running as that user, could not enter
    // it.
    if (geteuid() == 0) {
      const passwd* owner = getpwnam("postgres");
      if (owner == nullptr || chown(dir.c_str(), owner->pw_uid, owner->pw_gid) != 0) {
        why_ = "no postgres user to own the cluster";
        fs::remove_all(dir);
        return;
      }
    }
    // From here on TearDown() would stop a server and delete this directory, so the failure branch
    // below has to clear socket_ again.
    socket_ = dir;
    const std::string bin = NATJOIN_PG_BIN;
    // The second command runs only if the first succeeds, as || stops at the first failure. Trust
    // authentication lets psql connect as postgres whichever system user runs the tests. The
    // server's options go to pg_ctl as one string after -o: -k puts the socket in the directory,
    // the empty listen_addresses turns TCP off, and fsync=off saves time on data that is thrown
    // away. With no TCP the port merely names the socket file, so another server on the machine
    // does not collide with this one.
    if (!run(asowner({bin + "/initdb", "-D", dir + "/data", "-U", "postgres", "-E", "UTF8", "--locale=C.UTF-8",
                      "--auth=trust"}),
             dir) ||
        !run(asowner({bin + "/pg_ctl", "-D", dir + "/data", "-l", dir + "/data/log", "-w", "-o",
                      "-k " + dir + " -c listen_addresses='' -c fsync=off", "start"}),
             dir)) {
      // The message has to be read before the directory goes, since pg-stderr lies in it.
      why_ = "the server did not start: " + slurp(fs::path(dir) / "pg-stderr").value_or("?");
      fs::remove_all(dir);
      socket_.clear();
    }
  }

  // Static, because socket() and why() are called without an object; the registered instance
  // exists for its TearDown().
  static inline bool started_ = false;
  static inline std::string socket_;
  static inline std::string why_;
};

// Registered while the program's globals are initialized, which is before the tests run.
// googletest takes ownership of the object and deletes it, so nothing here may. Registering starts
// no server: SetUp() is not overridden, and a run that filters out the PostgreSQL tests does not
// pay for one.
const auto* const postgres = ::testing::AddGlobalTestEnvironment(new Postgres);

// Runs the scripts in `dirs` with the dialect's engine; true when it
// succeeds. `twice`: each script runs a second time right after the first,
// with its engine's database kept (sqlite3's and DuckDB's in a file, the
// same PostgreSQL session), and must replace what the first made.
bool runscripts(const std::string& dialect, const std::vector<std::string>& dirs, const TempDir& dir,
                bool twice = false) {
  std::vector<Ran> runs;
  if (dialect == "postgres") {
    // One psql process, and so one session, per export. The directory, the psql path and the
    // socket reach the shell as $1, $2 and $3 (the word sh fills $0), so blanks or quotes in them
    // are not interpreted. The cd makes the script's relative file names resolve inside its own
    // export. -X keeps a user's psqlrc from changing the output.
    for (const std::string& d : dirs)
      runs.push_back(run({"/bin/sh", "-c",
                          std::string("cd \"$1\" && \"$2\" -X -q -h \"$3\" -U postgres -d postgres -f query.sql") +
                              (twice ? " -f query.sql" : ""),
                          "sh", d, psql, Postgres::socket()},
                         dir.path));
  } else if (dialect == "duckdb") {
    // A single runner process gets the directories of all exports, which spares starting node once
    // per input.
    std::vector<std::string> args{node, runner};
    if (twice) args.insert(args.end(), {"--database", dir.file("join.duckdb")});
    // Inserts d once or twice in a row: with `twice`, the directories e0 and e1 become the
    // arguments e0 e0 e1 e1, so a script's second run directly follows its first.
    for (const std::string& d : dirs) args.insert(args.end(), twice ? 2 : 1, d);
    runs.push_back(run(args, dir.path));
  } else {
    // Each round is a new sqlite3 process; what the first round made survives in join.db. That
    // file lies in the export's own directory, so exports do not see each other's tables.
    for (const std::string& d : dirs)
      for (int round = 0; round < (twice ? 2 : 1); ++round)
        runs.push_back(run({"/bin/sh", "-c", "cd \"$1\" && \"$2\" join.db < query.sql", "sh", d, sqlite3}, dir.path));
  }
  // EXPECT and not ASSERT, since ASSERT needs a function that returns void. A failed status ends
  // the check with false, while text on standard error alone fails the test but still lets the
  // caller compare the rows.
  for (const Ran& r : runs) {
    EXPECT_EQ(r.status, 0) << r.err;
    // Needed besides the status: psql can end with status 0 after an SQL error unless
    // ON_ERROR_STOP is set.
    EXPECT_EQ(r.err, "");
    if (r.status != 0) return false;
  }
  return true;
}

// Exports every input, runs all their scripts (`twice` as runscripts()
// says), and compares each result with natjoin's: status, warnings and rows.
void compare(const std::vector<std::string>& inputs, const std::string& dialect, bool twice = false) {
  // Works in three passes: natjoin and the export for each input, then the engine over all the
  // exports, then the comparison. This order is what allows DuckDB to handle the whole batch in
  // one process.
  const TempDir dir;
  std::vector<Ran> expected;
  std::vector<std::string> exported;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    // natjoin() uses the same input and output file names in each round, which works because the
    // result rows are returned as a string.
    expected.push_back(natjoin(inputs[i], dir));
    const Ran made = exportto(inputs[i], dialect, dir, "e" + std::to_string(i));
    // An input that natjoin refuses must be refused by natjoin-sql too, with the same status and
    // the same messages.
    ASSERT_EQ(made.status, expected.back().status) << made.err;
    ASSERT_EQ(made.err, expected.back().err);
    // Directories are named by the input's index, not by a running count. If input 1 is refused,
    // e0 and e2 are run, and the last loop still finds the result of input 2 in e2.
    if (made.status == 0) exported.push_back(dir.file("e" + std::to_string(i)));
  }
  ASSERT_TRUE(runscripts(dialect, exported, dir, twice));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (expected[i].status != 0) continue;
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    // An exact comparison of the text, so the order of the rows counts as well as their contents.
    EXPECT_EQ(slurp(dir.file("e" + std::to_string(i)) + "/result.txt").value_or("?"), expected[i].out);
  }
}

TEST(SqlExport, SqliteGivesNatjoinsRowsOnEveryFixture) {
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed";
  // The fixtures run with `twice`, so the scripts must also cope with the tables of their own
  // first run; the random inputs further down run once.
  compare(fixtureinputs(), "sqlite", true);
}

TEST(SqlExport, DuckdbGivesNatjoinsRowsOnEveryFixture) {
  if (!hasduckdb()) GTEST_SKIP() << noduckdb;
  compare(fixtureinputs(), "duckdb", true);
}

TEST(SqlExport, PostgresGivesNatjoinsRowsOnEveryFixture) {
  // socket() has to be called before why(): it is the call that tries to start the server and
  // fills in the reason.
  if (Postgres::socket().empty()) GTEST_SKIP() << Postgres::why();
  compare(fixtureinputs(), "postgres", true);
}

// Random inputs per engine: fewer where natjoin and natjoin-sql run under a
// sanitizer.
constexpr int randomruns = natjoin::testing::sanitized ? 60 : 300;

TEST(SqlExport, SqliteGivesNatjoinsRowsOnRandomInputs) {
  if (sqlite3.empty()) GTEST_SKIP() << "sqlite3 is not installed";
  // The seed is fixed and randominputs() draws from std::mt19937 with plain remainders, so the
  // inputs are the same on each run and a failure can be repeated. False adds a value that is not
  // UTF-8, which the sqlite export accepts.
  compare(randominputs(randomruns, 20261215, false), "sqlite");
}

TEST(SqlExport, DuckdbGivesNatjoinsRowsOnRandomInputs) {
  if (!hasduckdb()) GTEST_SKIP() << noduckdb;
  // Only valid UTF-8 here: natjoin-sql refuses other text for DuckDB with status 12 where natjoin
  // succeeds, and compare() would report the difference in status. The same holds for PostgreSQL
  // below.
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
  // The cases also fix which error wins: a missing input is reported before a directory that is
  // full or is really a file. --dialect and --engine are accepted as the same option, with the
  // value after = or as the next argument.
  const std::vector<Case> cases = {
      {"an export", {"IN", "DIR"}, good, 0, "", true},
      {"into an empty directory", {"--dialect=duckdb", "IN", "DIR/empty"}, good, 0, "", true},
      {"a directory that holds files", {"IN", "DIR/full"}, good, 10, "A kimeneti konyvtar nem ures!\n", false},
      {"a directory in a missing one", {"IN", "DIR/missing/out"}, good, 11, "A kimeneti konyvtar nem irhato!\n", false},
      {"a file in the directory's place",
       {"IN", "DIR/file"},
       good,
       11,
       "A kimeneti konyvtar helyen nem konyvtar all!\n",
       false},
      {"no input", {"IN", "DIR"}, "", 2, "Input file megnyitasa sikertelen!\n", false},
      {"no input, before a directory that holds files",
       {"IN", "DIR/full"},
       "",
       2,
       "Input file megnyitasa sikertelen!\n",
       false},
      {"no input, before a file in the directory's place",
       {"IN", "DIR/file"},
       "",
       2,
       "Input file megnyitasa sikertelen!\n",
       false},
      {"options after the operands", {"IN", "DIR", "--engine=duckdb"}, good, 0, "", true},
      {"options between them", {"IN", "--engine", "postgres", "DIR"}, good, 0, "", true},
      {"the end of the options", {"--", "IN", "DIR"}, good, 0, "", true},
      {"standard output as the directory",
       {"IN", "-"},
       good,
       1,
       "A DIR nem lehet a standard output (-)!\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] "
       "INPUT|- DIR\n",
       false},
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
       "Keves parameter!\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n",
       false},
      {"three",
       {"IN", "DIR", "x"},
       good,
       1,
       "Tul sok parameter!\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n",
       false},
      {"an unknown dialect",
       {"--dialect", "oracle", "IN", "DIR"},
       good,
       1,
       "Ismeretlen motor: oracle\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n",
       false},
      {"an unknown option",
       {"-x", "IN", "DIR"},
       good,
       1,
       "Ismeretlen kapcsolo: -x\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n",
       false},
      {"an unknown option after the operands",
       {"IN", "DIR", "--foo"},
       good,
       1,
       "Ismeretlen kapcsolo: --foo\nHasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory per case, so that "out" does not exist when the program starts and a
    // leftover of one case cannot decide another.
    const TempDir dir;
    fs::create_directory(dir.path / "empty");
    fs::create_directory(dir.path / "full");
    spit(dir.path / "full" / "x", "");
    spit(dir.path / "file", "");
    const std::string in = dir.file("input.txt");
    if (!c.input.empty()) spit(in, c.input);
    std::vector<std::string> args{NATJOIN_SQL_BINARY};
    std::string out;
    // Puts real paths in place of the markers: IN becomes the input file, DIR becomes out, and
    // DIR/full becomes full in this case's directory, as substr(4) cuts off "DIR/". Other
    // arguments pass unchanged. The path made from a DIR marker is kept in `out` for the checks
    // after the run.
    for (const std::string& a : c.args) {
      args.push_back(a == "IN" ? in : a == "DIR" ? dir.file("out") : a.starts_with("DIR/") ? dir.file(a.substr(4)) : a);
      if (a.starts_with("DIR")) out = args.back();
    }
    const Ran r = run(args, dir.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    // Even the usage text that follows a wrong argument belongs on standard error.
    EXPECT_EQ(r.out, "");
    // In the cases without a DIR marker `out` is empty, and the path looked up is query.sql in the
    // working directory, which is expected not to be there.
    EXPECT_EQ(fs::exists(fs::path(out) / "query.sql"), c.wrote);
    // Only the plain DIR cases are checked for leftovers: full and file were made by the test
    // itself and have to stay.
    if (!c.wrote && out == dir.file("out")) {
      EXPECT_FALSE(fs::exists(out)) << "no directory is made";
    }
    if (!c.input.empty()) {
      EXPECT_EQ(slurp(in), c.input) << "the input is not changed";
    }
  }
}

TEST(SqlExport, StandardInputExportsWhatItsFileDoes) {
  const std::string input = slurp(fs::path(NATJOIN_CASES) / "join-three" / "input.txt").value_or("");
  const TempDir dir;
  spit(dir.file("input.txt"), input);
  ASSERT_EQ(run({NATJOIN_SQL_BINARY, dir.file("input.txt"), dir.file("file")}, dir.path).status, 0);
  // The same file is opened as a descriptor and handed over as the program's standard input, with
  // - in place of its name.
  const int fd = open(dir.file("input.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(
      execute({NATJOIN_SQL_BINARY, "-", dir.file("stdin")}, dir.path / "stdout", dir.path / "stderr", {.input = fd}),
      0);
  close(fd);
  EXPECT_EQ(slurp(dir.path / "stderr"), "");
  // The two exports differ in the name of their input and of their directory, so equal files also
  // show that neither name finds its way into the script or the tables.
  for (const auto& entry : fs::directory_iterator(dir.path / "file"))
    EXPECT_EQ(slurp(dir.path / "stdin" / entry.path().filename()), slurp(entry.path())) << entry.path();
}

TEST(SqlExport, HelpAndVersion) {
  const TempDir dir;
  const Ran help = run({NATJOIN_SQL_BINARY, "--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Hasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n"))
      << help.out;
  EXPECT_NE(help.out.find("man natjoin-sql"), std::string::npos);
  EXPECT_EQ(help.err, "");
  spit(dir.file("in"), "q(R)\n\nR(a)\n1\n");
  // The operands are valid and the input exists, so without the option this would export; --help
  // has to win over them and leave no directory behind.
  const Ran late = run({NATJOIN_SQL_BINARY, dir.file("in"), dir.file("out"), "--help"}, dir.path);
  EXPECT_EQ(late.status, 0);
  EXPECT_EQ(late.out, help.out) << "an option stands anywhere";
  EXPECT_FALSE(fs::exists(dir.file("out")));
  const Ran version = run({NATJOIN_SQL_BINARY, "--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "natjoin-sql " NATJOIN_VERSION "\n");
  // A write to /dev/full fails with ENOSPC. With buffered output the error may show only when the
  // buffer is flushed, so the program has to check that too before it reports success.
  for (const char* option : {"--help", "--version"}) {  // standard output a full device
    SCOPED_TRACE(option);
    EXPECT_EQ(execute({NATJOIN_SQL_BINARY, option}, "/dev/full", dir.path / "stderr"), 7);
    EXPECT_EQ(slurp(dir.path / "stderr"), "Standard output irasa sikertelen!\n");
  }
}

// A header of `width` attributes: the first `shared` named k0, k1, ... (int),
// the others `prefix`0, ... (char); then `rows` rows of values `value` long.
std::string wideblock(const std::string& name, int width, int shared, const std::string& prefix, int rows,
                      std::size_t value = 2) {
  // For example, wideblock("R", 3, 1, "a", 2) gives the header R(k0 int, a1 char, a2 char) and the
  // rows "0v, a1, a2" and "1v, a4, a5". The numbers in the names count positions, so the first
  // attribute after one shared is a1 and not a0.
  std::string text = name + "(";
  for (int a = 0; a < width; ++a)
    text += (a ? ", " : "") + (a < shared ? "k" + std::to_string(a) + " int" : prefix + std::to_string(a) + " char");
  text += ")\n";
  for (int r = 0; r < rows; ++r) {
    std::string line;
    for (int a = 0; a < width; ++a) {
      // Shared values alternate between 0 and 1, so that rows do join: two blocks of 3 rows
      // sharing one attribute have the keys 0, 1, 0 and give 2*2 + 1*1 = 5 rows. The other values
      // differ within the block, as r * width + a does not repeat.
      std::string v = a < shared ? std::to_string(r % 2) : prefix + std::to_string(r * width + a);
      // The maximum keeps resize() from cutting a value that is already longer, which could make
      // different values equal.
      v.resize(std::max(v.size(), value), 'v');
      line += (a ? ", " : "") + v;
    }
    text += line + "\n";
  }
  return text + "\n";
}

TEST(SqlExport, WideTablesLongValuesAndManyTablesRunOnEveryEngineOrAreRefused) {
  // Each input through each engine: natjoin's rows, from a script that runs
  // twice in a row, or natjoin-sql's refusal (status 12) naming the limit.
  struct Case {
    const char* what;
    std::string input;
    std::string sqlite;  // natjoin-sql's message for the engine; empty: it exports
    std::string postgres;
  };
  // 65 tables, one more than sqlite3 joins. Each has one attribute of its own and one row, so the
  // result is a product of a single row, however many tables there are.
  std::string manytables = "q(";
  for (int t = 0; t < 65; ++t) manytables += (t ? ",T" : "T") + std::to_string(t);
  manytables += ")\n\n";
  for (int t = 0; t < 65; ++t)
    manytables += "T" + std::to_string(t) + "(c" + std::to_string(t) + " int)\n" + std::to_string(t) + "\n\n";
  const std::string longvalue(5 << 20, 'x');
  // What counts against an engine's column limit is the compared attributes, not the width: tables
  // of 10,000 attributes sharing one are exported for each engine, while 2,500 compared ones need
  // 2,501 columns and are refused by two. For PostgreSQL the row's size matters too: 600 values of
  // 14 bytes are 8,400 bytes, more than the 8,160 of a page.
  const std::vector<Case> cases = {
      {"1,200 result attributes: two tables of 600, a product",
       "q(R,S)\n\n" + wideblock("R", 600, 0, "a", 3) + wideblock("S", 600, 0, "b", 2), "", ""},
      {"2,500 result attributes: tables of 1,250 and 1,251 sharing one",
       "q(R,S)\n\n" + wideblock("R", 1250, 1, "a", 3) + wideblock("S", 1251, 1, "b", 3), "", ""},
      {"20,000 result attributes: tables of 10,000 and 10,001 sharing one",
       "q(R,S)\n\n" + wideblock("R", 10000, 1, "a", 3) + wideblock("S", 10001, 1, "b", 3), "", ""},
      {"2,500 attributes joined with themselves, every one compared", "q(R,R)\n\n" + wideblock("R", 2500, 0, "a", 3),
       "Hiba: 3. sor: a tabla 2501 oszlopot kivanna, de az sqlite3 egy tablaban legfeljebb 2000 oszlopot tart; a "
       "--engine duckdb tobbet is!\n",
       "Hiba: 3. sor: a tabla 2501 oszlopot kivanna, de a PostgreSQL egy tablaban legfeljebb 1600 oszlopot tart; a "
       "--engine duckdb tobbet is!\n"},
      // Past what a table keeps unpacked, but short enough for PostgreSQL's page.
      {"600 compared attributes of short values", "q(R,R)\n\n" + wideblock("R", 600, 0, "a", 3, 1), "", ""},
      {"600 compared attributes of values too long for PostgreSQL's page",
       "q(R,R)\n\n" + wideblock("R", 600, 0, "a", 3, 14), "",
       "Hiba: 4. sor: a sor nem biztosan fer el a PostgreSQL egy lapjan (8160 bajt); a --engine duckdb nem "
       "korlatozza!\n"},
      {"a 5 MB value", "q(R,S)\n\nR(a int, b char)\n1, " + longvalue + "\n2, y\n\nS(a int, c char)\n1, z\n", "", ""},
      {"65 tables", manytables,
       "Hiba: 1. sor: a lekerdezes 65 tablat illeszt, de az sqlite3 egy lekerdezesben legfeljebb 64 tablat; a "
       "--engine duckdb tobbet is!\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    // natjoin runs once per case; its rows serve as the expected result for the three engines.
    const Ran expected = natjoin(c.input, dir);
    ASSERT_EQ(expected.status, 0) << expected.err;
    for (const std::string dialect : {"sqlite", "duckdb", "postgres"}) {
      SCOPED_TRACE(dialect);
      if ((dialect == "sqlite" && sqlite3.empty()) || (dialect == "duckdb" && !hasduckdb()) ||
          (dialect == "postgres" && Postgres::socket().empty())) {
        // A missing engine fails this test, unlike the ones above, which skip; the loop still goes
        // on to the other engines.
        ADD_FAILURE() << dialect << " is not installed";
        continue;
      }
      // DuckDB has no field in Case because it is expected to export all of these inputs.
      const std::string refusal = dialect == "sqlite" ? c.sqlite : dialect == "postgres" ? c.postgres : "";
      const Ran made = exportto(c.input, dialect, dir, dialect);
      EXPECT_EQ(made.err, refusal);
      if (!refusal.empty()) {
        EXPECT_EQ(made.status, 12);
        EXPECT_FALSE(fs::exists(dir.file(dialect))) << "the directory is taken back";
        continue;
      }
      ASSERT_EQ(made.status, 0);
      ASSERT_TRUE(runscripts(dialect, {dir.file(dialect)}, dir, true));
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and
      // these run to megabytes.
      EXPECT_TRUE(slurp(dir.file(dialect) + "/result.txt") == expected.out) << "not natjoin's rows";
    }
  }
}

TEST(SqlExport, ExportsAnInputManyTimesItsMemory) {
  // natjoin-sql holds no table: 120 MB of input are exported inside a 32 MiB
  // memory cgroup (where natjoin needs ten times that), the files the same
  // as without a limit.
  if (natjoin::testing::sanitized) GTEST_SKIP() << "the sanitizers' own memory does not fit the limit";
  std::string input = "q(R,S)\n\n";
  for (const char* header : {"R(a int, b char, c int)\n", "S(a int, d char, e int)\n"}) {
    input += header;
    // The multiplication is done in 64 bits and stays far below overflow. The remainder scatters
    // the keys over 0 to 1000002, so the rows are not in key order: the first two begin with 0 and
    // 427799.
    for (std::uint64_t i = 0; i < 2500000; ++i)
      input +=
          std::to_string(i * 2654435761U % 1000003) + ", v" + std::to_string(i) + ", " + std::to_string(i % 97) + "\n";
    input += "\n";
  }
  std::string skipped;
  int versions = 0;
  // Tries both cgroup versions, as a machine may offer either. One that can be used is enough for
  // the test to count; the reasons for the others are collected in `skipped`.
  for (const int version : {1, 2}) {
    SCOPED_TRACE("cgroup version " + std::to_string(version));
    std::string why;
    const std::optional<natjoin::testing::MemoryCgroup> cgroup =
        natjoin::testing::MemoryCgroup::make(version, 32 << 20, why);
    if (!cgroup) {
      skipped += why + "; ";
      continue;
    }
    ++versions;
    const TempDir dir;
    spit(dir.file("input.txt"), input);
    // The run without a limit, whose files are the reference for the limited one.
    ASSERT_EQ(run({NATJOIN_SQL_BINARY, dir.file("input.txt"), dir.file("free")}, dir.path).status, 0);
    const int status = execute({NATJOIN_SQL_BINARY, dir.file("input.txt"), dir.file("limited")}, dir.file("stdout"),
                               dir.file("stderr"), {.cgroup = cgroup->path()});
    ASSERT_EQ(status, 0) << slurp(dir.file("stderr")).value_or("?");
    for (const char* file : {"t1.csv", "t2.csv", "query.sql"})
      EXPECT_TRUE(slurp(dir.file("free") + "/" + file) == slurp(dir.file("limited") + "/" + file)) << file;
  }
  if (versions == 0) GTEST_SKIP() << "no memory cgroup can be made here: " << skipped;
  // A test that has checked one version cannot also be reported as skipped, so the part left out
  // is printed instead.
  if (!skipped.empty()) std::cout << "[ SKIPPED  ] in part: " << skipped << "\n";
}

TEST(SqlExport, AWideHeaderJoinedWithItself) {
  // 100,000 attributes, each shared with the table's second instance: the
  // script names each once in the result and once in a condition. sqlite3
  // cannot hold the table; DuckDB can.
  const TempDir dir;
  std::string header = "R(";
  // Gives a0 to a99999; the closing parenthesis is added where the header is used.
  for (int i = 0; i < 100000; ++i) header += (i ? ", a" : "a") + std::to_string(i) + " int";
  const Ran refused = exportto("q(R,R)\n\n" + header + ")\n1\n", "sqlite", dir, "refused");
  EXPECT_EQ(refused.status, 12);
  const Ran made = exportto("q(R,R)\n\n" + header + ")\n1\n", "duckdb", dir, "wide");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string script = slurp(dir.file("wide") + "/query.sql").value_or("");
  // A column is named by its position, counted from 1, and its attribute written without the
  // blank: the last one, a99999, is number 100000. The script is only read here, not run.
  EXPECT_NE(script.find("s1.\"100000:a99999int\" = s2.\"100000:a99999int\""), std::string::npos);
  // The result is put together with ||, so this text would appear if the shared attribute were
  // also taken from the second instance.
  EXPECT_EQ(script.find("s2.\"100000:a99999int\" ||"), std::string::npos);
}

}  // namespace
