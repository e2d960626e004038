// Running the built program from the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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
  rlim_t memory = 0;                          // bytes of address space; 0: no limit (and the wrapper, if any, is used)
  rlim_t stack = 0;                           // bytes of stack, and so of a new thread's stack; 0: no limit
  bool hugepages = true;                      // false: the kernel backs no memory of the run with 2 MB pages
  fs::path cwd = {};                          // the directory it runs in; empty: this process's
  int input = -1;                             // a descriptor to be its standard input; -1: this process's
  fs::path cgroup = {};                       // a cgroup directory it runs in; empty: this process's
  std::string tmpfs = {};                     // the options of a tmpfs on /tmp, in a mount namespace of its
                                              //   own (exit status 126 where none can be made); empty: none
  std::function<void(pid_t)> meanwhile = {};  // called with its process id once it is started
  std::vector<int> ignored = {};              // signals it is started with ignored
  rlim_t filesize = 0;                        // bytes a file it writes may hold (ulimit -f); 0: no limit
  rlim_t files = 0;                           // descriptors it may hold open (ulimit -n); 0: as this process
};

// A memory cgroup of its own, removed when it ends, in which the tests run
// the program under a real memory limit.
class MemoryCgroup {
 public:
  // A cgroup of `version` (1 or 2) limited to `bytes`; nothing, with `why`
  // set, where this machine gives none (no such hierarchy with the memory
  // controller, or no right to make one).
  static std::optional<MemoryCgroup> make(int version, std::size_t bytes, std::string& why) {
    const std::optional<fs::path> top = hierarchy(version);
    if (!top) {
      why = "no cgroup version " + std::to_string(version) + " hierarchy with the memory controller";
      return std::nullopt;
    }
    MemoryCgroup cgroup(*top / ("natjoin-test-" + std::to_string(getpid()) + "-" + std::to_string(counter()++)));
    std::error_code error;
    if (!fs::create_directory(cgroup.path_, error)) {
      why = "cannot make " + cgroup.path_.string() + ": " + error.message();
      cgroup.path_.clear();
      return std::nullopt;
    }
    const std::string limit = version == 1 ? "memory.limit_in_bytes" : "memory.max";
    if (!write(cgroup.path_ / limit, std::to_string(bytes))) {
      why = "cannot set " + (cgroup.path_ / limit).string();
      return std::nullopt;
    }
    // Without swap to spill to, the limit is a limit.
    write(cgroup.path_ / (version == 1 ? "memory.memsw.limit_in_bytes" : "memory.swap.max"),
          version == 1 ? std::to_string(bytes) : "0");
    return cgroup;
  }
  MemoryCgroup(MemoryCgroup&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  MemoryCgroup& operator=(MemoryCgroup&&) = delete;
  ~MemoryCgroup() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  const fs::path& path() const { return path_; }

 private:
  explicit MemoryCgroup(fs::path path) : path_(std::move(path)) {}
  static int& counter() {
    static int count = 0;
    return count;
  }
  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
    return static_cast<bool>(out);
  }
  // Where cgroups of `version` with the memory controller are made.
  static std::optional<fs::path> hierarchy(int version) {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string id, parent, device, root, point, field;
      fields >> id >> parent >> device >> root >> point;
      while (fields >> field && field != "-") {
      }
      std::string type, source, options;
      fields >> type >> source >> options;
      if (version == 1 && type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos)
        return fs::path(point);
      if (version == 2 && type == "cgroup2") {
        // The memory controller must be there for the cgroups below the top.
        std::ifstream controllers(fs::path(point) / "cgroup.controllers");
        std::string all((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
        if ((" " + all + " ").find(" memory") == std::string::npos) return std::nullopt;
        if (!write(fs::path(point) / "cgroup.subtree_control", "+memory")) return std::nullopt;
        return fs::path(point);
      }
    }
    return std::nullopt;
  }

  fs::path path_;
};

// The exit status of a run whose private /tmp could not be made.
inline constexpr int notmpfs = 126;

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
    const rlimit nocore{0, 0};  // a signal that dumps core leaves none in the tests' folders
    if (setrlimit(RLIMIT_CORE, &nocore) != 0) _exit(127);
    if (limits.files) {
      const rlimit limit{limits.files, limits.files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    if (limits.filesize) {
      const rlimit limit{limits.filesize, limits.filesize};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (limits.stack) {
      const rlimit limit{limits.stack, limits.stack};
      if (setrlimit(RLIMIT_STACK, &limit) != 0) _exit(127);
    }
    // The program is opened before its own /tmp may hide it.
    const int program = limits.tmpfs.empty() ? -1 : open(command[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (!limits.tmpfs.empty() &&
        (program < 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount("natjoin-test", "/tmp", "tmpfs", 0, limits.tmpfs.c_str()) != 0))
      _exit(notmpfs);
    if (!limits.cwd.empty() && chdir(limits.cwd.c_str()) != 0) _exit(127);
    if (!limits.cgroup.empty()) {
      const std::string pid = std::to_string(getpid());
      const int procs = open((limits.cgroup / "cgroup.procs").c_str(), O_WRONLY);
      if (procs < 0 || ::write(procs, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) _exit(127);
      close(procs);
    }
    for (const int signal : limits.ignored) ::signal(signal, SIG_IGN);  // kept across exec
    // Kept across exec: the program's advice to use 2 MB pages is then refused.
    if (!limits.hugepages && prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) _exit(127);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (program >= 0)
      fexecve(program, argv.data(), environ);
    else
      execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0 && limits.meanwhile) limits.meanwhile(pid);
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace natjoin::testing
