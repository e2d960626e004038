// Helpers every kind of test uses: temporary directories, whole files, and
// the echo of an input.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace natjoin::testing {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, where
// every run of the program is many times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
// Whether it is ThreadSanitizer, the slower of the two by about four times
// on a join step.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool threadsanitized = true;
#else
inline constexpr bool threadsanitized = false;
#endif

// Sets TMPDIR (or unsets it, for nothing) while it lives, and puts back
// what it was.
class SetTmpdir {
 public:
  explicit SetTmpdir(const std::optional<std::string>& path) {
    if (const char* before = ::getenv("TMPDIR")) before_ = before;
    if (path)
      ::setenv("TMPDIR", path->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  SetTmpdir(const SetTmpdir&) = delete;
  SetTmpdir& operator=(const SetTmpdir&) = delete;
  ~SetTmpdir() {
    if (before_)
      ::setenv("TMPDIR", before_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> before_;
};

// A new temporary directory, removed with everything in it.
struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/natjoin-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

// The bytes of a file, or nothing when it cannot be read.
inline std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes a file hold exactly `text`.
inline void spit(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// What the output file repeats of an input, by its definition: the input
// split into lines as the reader splits them (a carriage return before a line
// feed belongs to the line end), the first line and an empty line, then
// every line from the third on with a line end.
inline std::string echoof(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    std::string line(input.substr(0, feed));
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
  }
  std::string echo = (lines.empty() ? "" : lines[0]) + "\n\n";
  for (std::size_t i = 2; i < lines.size(); ++i) echo += lines[i] + "\n";
  return echo;
}

}  // namespace natjoin::testing
