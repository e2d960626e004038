// End-to-end test of the progress line: a long run with standard error on a
// pseudo-terminal shows it, rewrites it, tells its warnings before the
// joins, above the line, erases it at the end, and writes nothing of it
// anywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "program.h"

namespace {

using natjoin::testing::slurp;
using natjoin::testing::spit;
using natjoin::testing::TempDir;

// Runs natjoin on `in` and `out` with standard error (and input) on a new
// pseudo-terminal and standard output to `stdoutfile`; returns what the
// terminal received, and sets `status`. With `stop`, sends it that signal
// once a progress line stands on the terminal.
std::string onterminal(const std::string& in, const std::string& out, const std::string& stdoutfile, int& status,
                       int stop = 0) {
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid == 0) {
    const int fd = open(stdoutfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
    execl(NATJOIN_BINARY, NATJOIN_BINARY, in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;) {
    seen.append(buffer, static_cast<std::size_t>(n));
    if (stop != 0 && seen.find("\rnatjoin: ") != std::string::npos) {
      kill(pid, stop);
      stop = 0;
    }
  }
  close(master);
  waitpid(pid, &status, 0);
  return seen;
}

// Join steps enough for a run of some seconds, however fast the machine: a
// build under a sanitizer runs each of them many times slower.
constexpr int steps = natjoin::testing::threadsanitized ? 40 : natjoin::testing::sanitized ? 100 : 800;

// An input whose query joins a table of 50,000 rows with itself `steps`
// times, naming besides it the tables `more` (none: "").
std::string longrun(const std::string& more) {
  std::string input = "q(R";
  for (int i = 1; i < steps; ++i) input += ",R";
  input += more + ")\n\n";
  return input;
}
const std::string rows = [] {
  std::string text = "R(a int, b char)\n";
  for (int i = 0; i < 50000; ++i) text += std::to_string(i) + ", v" + std::to_string(i) + "\n";
  return text;
}();

TEST(Terminal, ALongRunShowsItsProgressAndErasesIt) {
  // Join steps over 50,000 rows, and warnings, written before the first
  // step, where the run can still be stopped.
  const std::string input = longrun(",Zz") + "7, orphan\n" + rows;
  const TempDir dir;
  spit(dir.file("plain.txt"), input);
  spit(dir.file("shown.txt"), input);
  ASSERT_EQ(natjoin::testing::execute({NATJOIN_BINARY, dir.file("plain.txt"), dir.file("plain-out.txt")},
                                      dir.path / "stdout", dir.path / "stderr"),
            0);
  const std::string warning =
      "Figyelmeztetes: 1. sor: nincs \"Zz\" nevu tabla, kimarad!\n"
      "Figyelmeztetes: 3. sor: adatsor tabla nelkul, nem tarolodik!\n";
  ASSERT_EQ(slurp(dir.path / "stderr"), warning) << "no progress where standard error is a file";

  int status = -1;
  const std::string seen = onterminal(dir.file("shown.txt"), dir.file("shown-out.txt"), dir.file("stdout"), status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string erase = "\r\x1b[K";
  ASSERT_TRUE(seen.ends_with(erase)) << seen.substr(seen.size() > 300 ? seen.size() - 300 : 0);
  // The warnings once, before any join step, on a line of their own: after
  // the line's erasure where one stood.
  const std::size_t told = seen.find(warning);
  ASSERT_NE(told, std::string::npos) << seen.substr(0, 300);
  const std::string before = seen.substr(0, told);
  EXPECT_TRUE(before.empty() || before.ends_with(erase)) << before;
  EXPECT_EQ(before.find("illesztes"), std::string::npos) << before;
  EXPECT_EQ(seen.find("Figyelmeztetes", told + warning.size()), std::string::npos);
  // Around them: one line after another, each written over the one before.
  const std::string lines = before.substr(0, before.empty() ? 0 : before.size() - erase.size()) +
                            seen.substr(told + warning.size(), seen.size() - told - warning.size() - erase.size());
  std::vector<std::string> shown;
  for (std::size_t at = 0; at < lines.size();) {
    ASSERT_EQ(lines[at], '\r') << lines.substr(at, 80);
    const std::size_t end = lines.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    shown.push_back(lines.substr(at + 1, end - at - 1));
    at = end + 3;
  }
  ASSERT_GE(shown.size(), 2u) << "a line, then at least one more in its place";
  for (const std::string& line : shown) {
    EXPECT_TRUE(line.starts_with("natjoin: ")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& line) {
    // The step's share of its left rows done, and the rows it made.
    return line.starts_with("natjoin: illesztes ") &&
           line.find("/" + std::to_string(steps - 1) + ", ") != std::string::npos &&
           line.find("% (") != std::string::npos && line.ends_with(" sor)");
  }));
  EXPECT_EQ(slurp(dir.file("stdout")), "") << "nothing on standard output";
  EXPECT_EQ(slurp(dir.file("shown-out.txt")), slurp(dir.file("plain-out.txt"))) << "nothing in the output file";
}

TEST(Terminal, AStoppedRunErasesItsProgressLine) {
  // Ctrl-C while the line stands: the terminal is left as it was found.
  const std::string input = longrun("") + rows;
  const TempDir dir;
  spit(dir.file("in.txt"), input);
  int status = -1;
  const std::string seen = onterminal(dir.file("in.txt"), dir.file("out.txt"), dir.file("stdout"), status, SIGINT);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "the run was not stopped";
  EXPECT_TRUE(seen.ends_with("\r\x1b[K")) << seen.substr(seen.size() > 300 ? seen.size() - 300 : 0);
  EXPECT_FALSE(natjoin::testing::slurp(dir.file("out.txt")));
}

}  // namespace
