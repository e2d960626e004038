// End-to-end tests of natjoin-sql's Dask script on a real cluster: a
// scheduler and two workers, each in a directory of its own, started by
// these tests and stopped, every process of them, when they end. The rows the
// script writes must be natjoin's, byte for byte, on every fixture and on
// random inputs, with a worker killed while it works, and on a local cluster
// of the script's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engines.h"

namespace {

namespace fs = std::filesystem;
using natjoin::testing::exportto;
using natjoin::testing::fixtureinputs;
using natjoin::testing::natjoin;
using natjoin::testing::Ran;
using natjoin::testing::randominputs;
using natjoin::testing::run;
using natjoin::testing::slurp;
using natjoin::testing::spit;
using natjoin::testing::TempDir;
using namespace std::chrono_literals;

// Starts `args` in a process group of its own, its output going to `log`,
// in directory `cwd` when one is given; returns its id, which is also its
// group's.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const fs::path& cwd = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);  // as the child does, whichever runs first
  return pid;
}

// Ends the process group `group` and waits for its leader: asked first, then
// killed if any of it is left after `grace`. Returns whether none is left.
bool stop(pid_t group, std::chrono::seconds grace) {
  kill(-group, SIGTERM);
  const auto gone = [&] { return kill(-group, 0) != 0 && errno == ESRCH; };
  for (auto until = std::chrono::steady_clock::now() + grace; !gone() && std::chrono::steady_clock::now() < until;) {
    waitpid(group, nullptr, WNOHANG);
    std::this_thread::sleep_for(100ms);
  }
  if (!gone()) kill(-group, SIGKILL);
  waitpid(group, nullptr, 0);
  for (int i = 0; i < 50 && !gone(); ++i) std::this_thread::sleep_for(100ms);
  return gone();
}

// A scheduler and its two worker commands, as startcluster() started them.
struct Started {
  pid_t scheduler = -1;
  std::vector<pid_t> workers;
  std::string address;  // the scheduler's; empty when the cluster did not start
  std::string why;      // why it did not
};

// The local addresses ("127.0.0.1:8786", "0.0.0.0:8787", "[::]:8787") of
// the TCP sockets that processes of process group `group` listen on.
std::vector<std::string> listening(pid_t group) {
  std::vector<std::string> inodes;  // "socket:[N]" of the group's descriptors
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string pid = process.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(process.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string state, parent, pgrp;
    fields >> state >> parent >> pgrp;
    if (pgrp != std::to_string(group)) continue;
    std::error_code error;
    for (fs::directory_iterator fd(process.path() / "fd", error), end; !error && fd != end; fd.increment(error)) {
      std::error_code unread;
      const std::string target = fs::read_symlink(fd->path(), unread).string();
      if (!unread && target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
    }
  }
  std::vector<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;  // 0A: LISTEN
      const std::string host = local.substr(0, local.find(':'));
      const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
      std::string shown;
      if (host == "0100007F")
        shown = "127.0.0.1";
      else if (host == "00000000")
        shown = "0.0.0.0";
      else if (host == std::string(32, '0'))
        shown = "[::]";
      else if (host == "00000000000000000000000001000000")
        shown = "[::1]";
      else
        shown = host;
      addresses.push_back(shown + ":" + std::to_string(port));
    }
  }
  return addresses;
}

// Whether every address of `addresses` is a loopback one.
bool loopbackalone(const std::vector<std::string>& addresses) {
  return std::all_of(addresses.begin(), addresses.end(),
                     [](const std::string& a) { return a.starts_with("127.0.0.1:") || a.starts_with("[::1]:"); });
}

// Starts with `python` a scheduler on 127.0.0.1, on a port the system
// chooses, its address in a scheduler file in `dir`, and two worker
// commands of one worker process of one thread each, with `more` arguments
// besides; each in a process group of its own, logging into `dir`. Each
// worker runs in a directory of its own under `dir`, which is also where it
// keeps what it spills, as workers on machines of their own would: the
// scheduler file and the exported files are all they share. Returns once
// both workers have joined.
Started startcluster(const std::string& python, const std::string& dir, const std::vector<std::string>& more) {
  Started started;
  const std::string file = dir + "/scheduler.json";
  started.scheduler = spawn({python, "-m", "dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                             "--scheduler-file", file, "--no-dashboard", "--dashboard-address", "127.0.0.1:0"},
                            dir + "/scheduler.log");
  const std::regex address(R"re("address": "(tcp://[^"]+)")re");
  for (int i = 0; i < 600 && started.address.empty(); ++i) {
    std::smatch m;
    const std::string text = slurp(file).value_or("");
    if (std::regex_search(text, m, address))
      started.address = m[1];
    else
      std::this_thread::sleep_for(100ms);
  }
  if (started.address.empty()) {
    started.why = "the scheduler did not start: " + slurp(dir + "/scheduler.log").value_or("?");
    return started;
  }
  for (const std::string name : {"worker-1", "worker-2"}) {
    const std::string own = dir + "/" + name;
    fs::create_directory(own);
    std::vector<std::string> worker{python, "-m", "dask", "worker", "--scheduler-file", file};
    worker.insert(worker.end(), {"--nworkers", "1", "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
                                 "--dashboard-address", "127.0.0.1:0", "--local-directory", own});
    worker.insert(worker.end(), more.begin(), more.end());
    started.workers.push_back(spawn(worker, dir + "/" + name + ".log", own));
  }
  const Ran ready = run({python, "-c",
                         "import sys\nfrom distributed import Client\n"
                         "with Client(sys.argv[1], timeout='30s') as c:\n"
                         "    c.wait_for_workers(2, timeout=120)",
                         started.address},
                        dir);
  if (ready.status != 0) {
    started.why = "the workers did not start: " + ready.err + slurp(dir + "/worker-1.log").value_or("?") +
                  slurp(dir + "/worker-2.log").value_or("?");
    started.address.clear();
  }
  return started;
}

// Stops what startcluster() started; returns whether none of it is left.
bool stopcluster(const Started& started) {
  bool gone = true;
  for (const pid_t group : started.workers) gone = stop(group, 20s) && gone;
  if (started.scheduler > 0) gone = stop(started.scheduler, 20s) && gone;
  return gone;
}

// A Dask cluster of the tests' own, as startcluster() starts it in a
// temporary directory. Started by the first test that needs it; stopped
// when the tests end.
class DaskCluster : public ::testing::Environment {
 public:
  // The scheduler's address, or empty when there is no cluster, with why()
  // saying why.
  static const std::string& address() {
    if (!tried_) start();
    return address_;
  }
  static const std::string& why() { return why_; }
  // The process groups of its scheduler and its worker commands.
  static std::vector<pid_t> groups() {
    std::vector<pid_t> groups = started_.workers;
    groups.push_back(started_.scheduler);
    return groups;
  }
  // A Python that imports dask.dataframe and distributed.
  static const std::string& python() {
    if (!tried_) start();
    return python_;
  }
  // The ids of the worker processes now.
  static std::vector<pid_t> workers() {
    const Ran r = run({python_, "-c",
                       "import os, sys\nfrom distributed import Client\n"
                       "with Client(sys.argv[1], timeout='10s') as c:\n"
                       "    print(' '.join(str(p) for p in c.run(os.getpid).values()))",
                       address_},
                      dir_);
    std::vector<pid_t> pids;
    std::istringstream words(r.out);
    for (pid_t pid; words >> pid;) pids.push_back(pid);
    return pids;
  }

  void TearDown() override {
    EXPECT_TRUE(stopcluster(started_)) << "a process of the cluster is left";
    if (!dir_.empty()) fs::remove_all(dir_);
  }

 private:
  static void start() {
    tried_ = true;
    for (const std::string& candidate : {std::string(NATJOIN_PYTHON3), std::string("/usr/bin/python3")})
      if (!candidate.empty() && fs::exists(candidate) &&
          natjoin::testing::execute({candidate, "-c", "import dask.dataframe, distributed"}, "/dev/null",
                                    "/dev/null") == 0) {
        python_ = candidate;
        break;
      }
    if (python_.empty()) {
      why_ = "no Python imports dask.dataframe and distributed (python3-dask, python3-distributed)";
      return;
    }
    char pattern[] = "/tmp/natjoin-dask-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    started_ = startcluster(python_, dir_, {});
    address_ = started_.address;
    why_ = started_.why;
  }

  static inline bool tried_ = false;
  static inline Started started_;
  static inline std::string python_;
  static inline std::string dir_;
  static inline std::string address_;
  static inline std::string why_;
};

const auto* const cluster = ::testing::AddGlobalTestEnvironment(new DaskCluster);

// Runs the script in `dir` in a Python of its own, on the cluster (or, with
// `local`, on a cluster of the script's own).
Ran query(const std::string& dir, bool local = false) {
  std::vector<std::string> args{DaskCluster::python(), dir + "/query.py"};
  if (!local) args.push_back(DaskCluster::address());
  return run(args, dir);
}

// How a script is run: its environment's settings, NAME=VALUE each.
using Settings = std::vector<std::string>;

// Runs each script of `scripts` on the cluster, one after another in one
// Python, as `python3 query.py ADDRESS` runs it with its settings in the
// environment, but for the imports, done once. Returns the statuses, in
// order, one line each.
Ran queryall(const std::vector<std::pair<std::string, Settings>>& scripts, const fs::path& dir) {
  std::vector<std::string> args{DaskCluster::python(), "-c",
                                "import os, runpy, sys\n"
                                "address, words, environment = sys.argv[1], sys.argv[2:], dict(os.environ)\n"
                                "while words:\n"
                                "    script, count = words[0], int(words[1])\n"
                                "    settings, words = words[2:2 + count], words[2 + count:]\n"
                                "    os.environ.clear()\n"
                                "    os.environ.update(environment, **dict(s.split('=', 1) for s in settings))\n"
                                "    sys.argv = [script, address]\n"
                                "    status = 0\n"
                                "    try: runpy.run_path(script, run_name='__main__')\n"
                                "    except SystemExit as end: status = end.code\n"
                                "    print(status, flush=True)",
                                DaskCluster::address()};
  for (const auto& [script, settings] : scripts) {
    args.insert(args.end(), {script, std::to_string(settings.size())});
    args.insert(args.end(), settings.begin(), settings.end());
  }
  return run(args, dir);
}

// Exports every input for Dask, runs the scripts, and compares each one's
// rows with natjoin's: every third run with a key limit low enough that each
// step renumbers its keys; every other one reading its files in blocks of 64
// bytes, so that its frames have several partitions to renumber, group, sort
// and write in turn; the others with the first step's tables split into
// three parts each, joined part by part.
void compare(const std::vector<std::string>& inputs) {
  const TempDir dir;
  std::vector<std::string> expected(inputs.size());
  std::vector<std::pair<std::string, Settings>> scripts;
  std::vector<std::size_t> exported;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    const Ran natjoins = natjoin(inputs[i], dir);
    const std::string name = "e" + std::to_string(i);
    const Ran made = exportto(inputs[i], "dask", dir, name, i % 2 ? Settings{"NATJOIN_DASK_PARTS=3"} : Settings());
    ASSERT_EQ(made.status, natjoins.status) << made.err;
    ASSERT_EQ(made.err, natjoins.err);
    if (made.status != 0) continue;
    expected[i] = natjoins.out;
    Settings settings;
    if (i % 3 == 0) settings.push_back("NATJOIN_DASK_KEY_LIMIT=50");
    if (i % 2 == 0) settings.push_back("NATJOIN_DASK_BLOCKSIZE=64");
    scripts.emplace_back(dir.file(name) + "/query.py", settings);
    exported.push_back(i);
  }
  const Ran ran = queryall(scripts, dir.path);
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::istringstream statuses(ran.out);
  for (const std::size_t i : exported) {
    SCOPED_TRACE(::testing::Message() << "input " << i << ":\n" << inputs[i]);
    std::string status;
    ASSERT_TRUE(std::getline(statuses, status)) << ran.err;
    ASSERT_EQ(status, "0") << ran.err;
    EXPECT_TRUE(slurp(dir.file("e" + std::to_string(i)) + "/result.txt") == expected[i]) << "not natjoin's rows";
  }
}

#define NEED_CLUSTER() \
  if (DaskCluster::address().empty()) GTEST_SKIP() << DaskCluster::why()

TEST(Dask, GivesNatjoinsRowsOnEveryFixture) {
  NEED_CLUSTER();
  compare(fixtureinputs());
}

TEST(Dask, GivesNatjoinsRowsOnRandomInputs) {
  NEED_CLUSTER();
  // Values that are not UTF-8 too: Dask carries any byte but NUL.
  compare(randominputs(100, 2812, false));
}

TEST(Dask, OrdersRenumbersAndKeepsFirstsAcrossPartitions) {
  NEED_CLUSTER();
  // Three tables with repeated rows, read in blocks of 64 bytes, so that
  // every frame has several partitions; with a key limit of 500 the last
  // step renumbers the keys of the first two steps' rows across them.
  std::string input = "q(R,S,T)\n\nR(a int, x char)\n";
  for (int i = 0; i < 20; ++i) input += std::to_string(i % 4 + 1) + ", r" + std::to_string(i % 3) + "\n";
  input += "\nS(a int, b int)\n";
  for (int i = 0; i < 20; ++i) input += std::to_string(i % 4 + 1) + ", " + std::to_string(i % 3 + 1) + "\n";
  input += "\nT(b int, y char)\n";
  for (int i = 0; i < 6; ++i) input += std::to_string(i % 3 + 1) + ", t" + std::to_string(i % 2) + "\n";
  const TempDir dir;
  const Ran expected = natjoin(input, dir);
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  const Ran ran =
      queryall({{dir.file("e") + "/query.py", {"NATJOIN_DASK_KEY_LIMIT=500", "NATJOIN_DASK_BLOCKSIZE=64"}}}, dir.path);
  ASSERT_EQ(ran.status, 0) << ran.err;
  ASSERT_EQ(ran.out, "0\n") << ran.err;
  EXPECT_EQ(slurp(dir.file("e") + "/result.txt"), expected.out);
}

TEST(Dask, ARowHoldsATextPerComparedAttributeAndOneForTheRest) {
  // What a worker holds per row is what decides the cluster it needs: a
  // table of the two-table join as the script reads it, pandas's deep count
  // of one partition, must stay under 160 bytes a row (a text per attribute
  // took 198).
  const TempDir dir;
  std::string input = "q(R,S)\n\nR(id int, a char, b int)\n";
  for (int i = 0; i < 20000; ++i)
    input += std::to_string(i * 7919 % 20000) + ", r" + std::to_string(i * 31 % 1000000) + ", " +
             std::to_string(i * 17 % 1000000) + "\n";
  input += "\nS(id int, c char, d int)\n";
  for (int i = 0; i < 20000; ++i)
    input += std::to_string(i * 104729 % 20000) + ", s" + std::to_string(i * 37 % 1000000) + ", " +
             std::to_string(i * 13 % 1000000) + "\n";
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  spit(dir.file("perrow.py"),
       "import sys\n"
       "script = {'__name__': 'script', '__file__': sys.argv[1]}\n"
       "exec(open(sys.argv[1]).read(), script)\n"
       "script['BLOCKSIZE'] = 1 << 20\n"
       "for instance in range(2):\n"
       "    part = script['read'](instance).get_partition(0).compute(scheduler='sync')\n"
       "    print(int(part.memory_usage(deep=True).sum() / len(part)))\n");
  const Ran ran = run({DaskCluster::python(), dir.file("perrow.py"), dir.file("e") + "/query.py"}, dir.path);
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::istringstream bytes(ran.out);
  for (int perrow = 0; bytes >> perrow;) EXPECT_LT(perrow, 160) << "bytes a row";
}

TEST(Dask, NamesAreDataNeverCode) {
  NEED_CLUSTER();
  const std::string name = "a\"\"\"; import os; os.system(\"touch pwned\") #'";
  const std::string input = "q(R,S)\n\nR(" + name + " int, b char)\n1, x\n\nS(" + name + " int, c char)\n1, y\n";
  const TempDir dir;
  const Ran expected = natjoin(input, dir);
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  EXPECT_EQ(slurp(dir.file("e") + "/query.py").value_or(name).find("import os; os.system"), std::string::npos);
  const Ran ran = query(dir.file("e"));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(slurp(dir.file("e") + "/result.txt"), expected.out);
  EXPECT_EQ(expected.out, "1,x,y\n");
  EXPECT_FALSE(fs::exists(dir.file("e") + "/pwned"));
}

TEST(Dask, RunsOnALocalClusterWithNoArgument) {
  NEED_CLUSTER();
  const std::string input = slurp(fs::path(NATJOIN_CASES) / "join-three" / "input.txt").value_or("");
  const TempDir dir;
  const Ran expected = natjoin(input, dir);
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  const Ran ran = query(dir.file("e"), true);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(slurp(dir.file("e") + "/result.txt"), expected.out);
}

TEST(Dask, EveryServerListensOnLoopbackAlone) {
  NEED_CLUSTER();
  // The tests' cluster: the scheduler, the worker commands, their workers.
  std::vector<std::string> all;
  for (const pid_t group : DaskCluster::groups()) {
    const std::vector<std::string> addresses = listening(group);
    all.insert(all.end(), addresses.begin(), addresses.end());
  }
  ASSERT_GE(all.size(), 3u) << "the cluster's servers were not seen";
  std::string shown;
  for (const std::string& a : all) shown += a + " ";
  EXPECT_TRUE(loopbackalone(all)) << shown;
  // The cluster the script starts itself, while it runs.
  const TempDir dir;
  const std::string input = slurp(fs::path(NATJOIN_CASES) / "join-three" / "input.txt").value_or("");
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  const pid_t script = spawn({DaskCluster::python(), dir.file("e") + "/query.py"}, dir.file("script.log"), dir.path);
  std::vector<std::string> local;
  int status = -1;
  while (waitpid(script, &status, WNOHANG) == 0) {
    for (const std::string& a : listening(script))
      if (std::find(local.begin(), local.end(), a) == local.end()) local.push_back(a);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir.file("script.log")).value_or("");
  EXPECT_GE(local.size(), 3u) << "the script's cluster was not seen";
  shown.clear();
  for (const std::string& a : local) shown += a + " ";
  EXPECT_TRUE(loopbackalone(local)) << shown;
  EXPECT_TRUE(stop(script, 5s)) << "a process of the script's cluster is left";
}

TEST(Dask, WorkersShareOnlyTheExportedFiles) {
  NEED_CLUSTER();
  const TempDir dir;
  // Each worker runs and spills in a directory of its own, as on a machine
  // of its own: the script's files are named whole, wherever a worker runs.
  const Ran dirs = run({DaskCluster::python(), "-c",
                        "import os, sys\nfrom distributed import Client\n"
                        "with Client(sys.argv[1], timeout='10s') as c:\n"
                        "    print(' '.join(sorted(c.run(os.getcwd).values())))",
                        DaskCluster::address()},
                       dir.path);
  ASSERT_EQ(dirs.status, 0) << dirs.err;
  std::istringstream words(dirs.out);
  std::vector<std::string> cwds;
  for (std::string word; words >> word;) cwds.push_back(word);
  ASSERT_EQ(cwds.size(), 2u) << dirs.out;
  EXPECT_NE(cwds[0], cwds[1]);
  const std::string input = slurp(fs::path(NATJOIN_CASES) / "join-three" / "input.txt").value_or("");
  const Ran expected = natjoin(input, dir);
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  const Ran ran = query(dir.file("e"));
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(slurp(dir.file("e") + "/result.txt"), expected.out);
}

TEST(Dask, SaysWhyItCannotRun) {
  NEED_CLUSTER();
  const TempDir dir;
  ASSERT_EQ(exportto("q(R)\n\nR(a int)\n1\n", "dask", dir, "e").status, 0);
  const std::string script = dir.file("e") + "/query.py";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {"no scheduler there",
       {DaskCluster::python(), script, "tcp://127.0.0.1:1"},
       "query.py: the scheduler at tcp://127.0.0.1:1 cannot be reached"},
      // -S: without the site's packages, as a Python that lacks dask.
      {"no dask", {DaskCluster::python(), "-S", script}, "query.py: dask cannot be imported"},
      {"two arguments",
       {DaskCluster::python(), script, "a", "b"},
       "query.py: usage: python3 query.py [tcp://HOST:PORT]"},
      {"a block size that is no size",
       {"/usr/bin/env", "NATJOIN_DASK_BLOCKSIZE=64 apples", DaskCluster::python(), script},
       "query.py: NATJOIN_DASK_BLOCKSIZE must be a size in bytes"},
      {"a block size of nothing",
       {"/usr/bin/env", "NATJOIN_DASK_BLOCKSIZE=0", DaskCluster::python(), script},
       "query.py: NATJOIN_DASK_BLOCKSIZE must be a size in bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = run(c.args, dir.path);
    EXPECT_EQ(ran.status, 2);
    EXPECT_TRUE(ran.err.starts_with(c.message)) << ran.err;
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << "one line";
  }
  // A size as Dask spells it.
  const Ran spelled = run(
      {"/usr/bin/env", "NATJOIN_DASK_BLOCKSIZE=64MB", DaskCluster::python(), script, DaskCluster::address()}, dir.path);
  EXPECT_EQ(spelled.status, 0) << spelled.err;
  EXPECT_EQ(slurp(dir.file("e") + "/result.txt"), "1\n");
}

// The CPU time process `pid` has used, in clock ticks; -1 once it is gone.
long cputime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14 && fields >> field;) ++i;  // to utime, the 14th field
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return user + system;
}

TEST(Dask, SurvivesAWorkerKilledWhileItWorks) {
  NEED_CLUSTER();
  // A join of two tables of 200,000 rows, long enough to kill one of the
  // worker processes (its nanny starts another) once it works on the job:
  // the scheduler runs its tasks again elsewhere.
  std::string input = "q(R,S)\n\nR(id int, a char)\n";
  for (std::int64_t i = 0; i < 200000; ++i)
    input += std::to_string(i * 7919 % 200000) + ", r" + std::to_string(i % 1000) + "\n";
  input += "\nS(id int, b char)\n";
  for (std::int64_t i = 0; i < 200000; ++i)
    input += std::to_string(i * 104729 % 300000) + ", s" + std::to_string(i % 997) + "\n";
  const TempDir dir;
  const Ran expected = natjoin(input, dir);
  ASSERT_EQ(exportto(input, "dask", dir, "e").status, 0);
  const std::vector<pid_t> workers = DaskCluster::workers();
  ASSERT_EQ(workers.size(), 2u);
  std::vector<long> before;
  for (const pid_t w : workers) before.push_back(cputime(w));
  // Blocks of 256 kB: partitions enough for both workers to hold some.
  const pid_t job = spawn({"/usr/bin/env", "NATJOIN_DASK_BLOCKSIZE=262144", DaskCluster::python(),
                           dir.file("e") + "/query.py", DaskCluster::address()},
                          dir.file("query.log"));
  bool killed = false;
  int status = 0;
  bool ended = false;
  while (!killed && !ended) {
    ended = waitpid(job, &status, WNOHANG) == job;
    for (std::size_t w = 0; w < workers.size() && !killed; ++w)
      if (cputime(workers[w]) > before[w] + sysconf(_SC_CLK_TCK) / 2) {  // half a second of work on the job
        kill(workers[w], SIGKILL);
        killed = true;
      }
    std::this_thread::sleep_for(20ms);
  }
  if (!ended) waitpid(job, &status, 0);
  EXPECT_TRUE(killed) << "the job ended before a worker had worked on it";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir.file("query.log")).value_or("?");
  EXPECT_TRUE(slurp(dir.file("e") + "/result.txt") == expected.out) << "not natjoin's rows";
  // The nanny has started a worker in the place of the one killed.
  for (int i = 0; i < 100 && DaskCluster::workers().size() < 2; ++i) std::this_thread::sleep_for(200ms);
}

// The bytes of the files under `dir` now; files may come and go meanwhile.
std::uintmax_t bytesunder(const fs::path& dir) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    const std::uintmax_t size = it->is_regular_file(error) ? it->file_size(error) : 0;
    if (!error) bytes += size;
    error.clear();
  }
  return bytes;
}

// Whether file `a` from byte `from` to `to` holds the bytes of file `b`,
// read a block at a time: the files of the limited test are gigabytes.
bool samebytes(const fs::path& a, std::uintmax_t from, std::uintmax_t to, const fs::path& b) {
  std::error_code error;
  if (fs::file_size(b, error) != to - from || error) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  left.seekg(static_cast<std::streamoff>(from));
  std::vector<char> x(1 << 20);
  std::vector<char> y(1 << 20);
  for (std::uintmax_t at = from; at < to;) {
    const std::streamsize n = static_cast<std::streamsize>(std::min<std::uintmax_t>(x.size(), to - at));
    if (!left.read(x.data(), n) || !right.read(y.data(), n) || !std::equal(x.begin(), x.begin() + n, y.begin()))
      return false;
    at += static_cast<std::uintmax_t>(n);
  }
  return true;
}

// Where natjoin's result rows lie in its output `output`, whose result
// line starts in the 4 kB after byte `from`: from the line after
// result(...) to before the last line end. Nothing when there is no result
// line there.
std::optional<std::pair<std::uintmax_t, std::uintmax_t>> rowsin(const fs::path& output, std::uintmax_t from) {
  std::ifstream in(output, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t result = head.find("\nresult(");
  const std::size_t first = result == std::string::npos ? result : head.find('\n', result + 1);
  std::error_code error;
  const std::uintmax_t size = fs::file_size(output, error);
  if (first == std::string::npos || error) return std::nullopt;
  return std::pair{from + first + 1, size - 1};
}

TEST(Dask, WorkersOfAThirdOfTheInputSpillAndGiveNatjoinsRows) {
  NEED_CLUSTER();
  // A join of two tables of 6,800,000 rows each, 900 MB of input, on a
  // cluster of this test's own: two workers limited to 300 MB each, a third
  // of the input, which must spill to disk to hold their share. Each row
  // carries a text of 49 characters: Dask's time goes by rows, a worker's
  // memory by bytes. The first step's tables are split by the export (one
  // part per 3 MB of input). A worker holds about 140 MB as it starts and
  // 190 MB once it has run the script's tasks, before any data; Dask pauses
  // it at 80 % of its limit, and workers of 256 MB were left paused for good.
  constexpr std::int64_t n = 6800000;
  constexpr std::uintmax_t limit = 300 * 1000 * 1000;
  const TempDir dir;
  const std::string input = dir.file("e.txt");
  {
    std::ofstream out(input, std::ios::binary);
    std::string block;
    const auto table = [&](const char* header, std::int64_t key, char letter, std::int64_t text) {
      out << header;
      char word[9];
      for (std::int64_t i = 0; i < n; ++i) {
        std::snprintf(word, sizeof word, "%08llx", static_cast<unsigned long long>(i * text % 4294967291));
        block += std::to_string(i * key % n) + ", " + letter;
        for (int k = 0; k < 6; ++k) block += word;
        block += ", " + std::to_string(i * 17 % 1000000) + "\n";
        if (block.size() > (1 << 20)) {
          out << block;
          block.clear();
        }
      }
      out << block << "\n";
      block.clear();
    };
    table("q(R,S)\n\nR(id int, a char, b int)\n", 7919, 'r', 2654435761);
    table("S(id int, c char, d int)\n", 104729, 's', 40503);
  }
  const std::uintmax_t size = fs::file_size(input);
  ASSERT_GE(size, 3 * limit) << "an input of three workers' limits";
  const Ran exported = run({NATJOIN_SQL_BINARY, "--dialect", "dask", input, dir.file("e")}, dir.path);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(fs::exists(dir.file("e") + "/t1-0.csv")) << "the first step's tables split";
  const Ran natjoins = run({NATJOIN_BINARY, input, dir.file("natjoin-output")}, dir.path);
  ASSERT_EQ(natjoins.status, 0) << natjoins.err;
  const auto rows = rowsin(dir.file("natjoin-output"), size - 1);  // after the input it repeats
  ASSERT_TRUE(rows) << "natjoin's output has its result line after the input";
  fs::remove(input);
  const std::string local = dir.file("cluster");
  fs::create_directory(local);
  const Started cluster = startcluster(DaskCluster::python(), local, {"--memory-limit", std::to_string(limit)});
  std::atomic<bool> done = false;
  std::uintmax_t spilled = 0;  // the most bytes the workers held on disk at once
  std::thread watch([&] {
    for (; !done; std::this_thread::sleep_for(50ms)) spilled = std::max(spilled, bytesunder(local));
  });
  const Ran ran =
      cluster.address.empty()
          ? Ran{}
          : run({"/usr/bin/timeout", "600", DaskCluster::python(), dir.file("e") + "/query.py", cluster.address},
                dir.path);
  done = true;
  watch.join();
  const std::string log = slurp(local + "/worker-1.log").value_or("?") + slurp(local + "/worker-2.log").value_or("?");
  EXPECT_TRUE(stopcluster(cluster)) << "a process of the cluster is left";
  ASSERT_FALSE(cluster.address.empty()) << cluster.why;
  ASSERT_EQ(ran.status, 0) << ran.err << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_GT(spilled, limit / 2) << "the workers spilled to disk";
  EXPECT_EQ(log.find("Restarting worker"), std::string::npos) << "no worker restarted";
  EXPECT_TRUE(samebytes(dir.file("natjoin-output"), rows->first, rows->second, dir.file("e") + "/result.txt"))
      << "not natjoin's rows";
}

}  // namespace
