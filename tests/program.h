// Running the built program from the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace natjoin::testing {

namespace fs = std::filesystem;

// The words of the environment variable NATJOIN_WRAPPER (a command such as
// valgrind that the program is run under), or nothing.
inline std::vector<std::string> wrapper() {
  std::vector<std::string> words;
  if (const char* text = std::getenv("NATJOIN_WRAPPER")) {
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
  }
  return words;
}

// Where a run happens, and what it is denied.
struct Limits {
  rlim_t memory = 0;      // bytes of address space; 0: no limit (and the wrapper, if any, is used)
  rlim_t stack = 0;       // bytes of stack, and so of a new thread's stack; 0: no limit
  bool hugepages = true;  // false: the kernel backs no memory of the run with 2 MB pages
  fs::path cwd = {};      // the directory it runs in; empty: this process's
  int input = -1;         // a descriptor to be its standard input; -1: this process's
};

// Runs args (under the wrapper, if any) with standard output and error sent
// to files, within `limits`; returns the exit status, or -1 when the program
// did not exit normally.
inline int execute(const std::vector<std::string>& args, const fs::path& out, const fs::path& err,
                   const Limits& limits = {}) {
  std::vector<std::string> command = limits.memory ? std::vector<std::string>{} : wrapper();
  command.insert(command.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
    if (limits.input >= 0 && dup2(limits.input, 0) < 0) _exit(127);
    if (limits.memory) {
      const rlimit limit{limits.memory, limits.memory};
      const rlimit nocore{0, 0};
      if (setrlimit(RLIMIT_AS, &limit) != 0 || setrlimit(RLIMIT_CORE, &nocore) != 0) _exit(127);
    }
    if (limits.stack) {
      const rlimit limit{limits.stack, limits.stack};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(127);
    }
    if (!limits.cwd.empty() && chdir(limits.cwd.c_str()) != 0) _exit(127);
    // Kept across exec: the program's advice to use 2 MB pages is then refused.
    if (!limits.hugepages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace natjoin::testing
