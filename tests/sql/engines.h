// What the end-to-end tests of natjoin-sql share: running natjoin and
// natjoin-sql on an input, natjoin's result rows, and the inputs every
// engine is tried on.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "program.h"

namespace natjoin::testing {

// What one program run left.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline Ran run(const std::vector<std::string>& args, const fs::path& dir) {
  Ran r;
  r.status = execute(args, dir / "stdout", dir / "stderr");
  r.out = slurp(dir / "stdout").value_or("?");
  r.err = slurp(dir / "stderr").value_or("?");
  return r;
}

// The rows natjoin writes after its result(...) line, from its output file.
inline std::string resultrows(const std::string& output) {
  const std::size_t head = output.rfind("\nresult(");
  if (head == std::string::npos) return "?";
  const std::size_t first = output.find('\n', head + 1) + 1;
  return output.substr(first, output.size() - 1 - first);
}

// natjoin's run on `input`: its status, messages and result rows.
inline Ran natjoin(const std::string& input, const TempDir& dir) {
  spit(dir.file("natjoin-input"), input);
  Ran r = run({NATJOIN_BINARY, dir.file("natjoin-input"), dir.file("natjoin-output")}, dir.path);
  r.out = r.status == 0 ? resultrows(slurp(dir.file("natjoin-output")).value_or("?")) : "";
  return r;
}

// natjoin-sql's export of `input` into `name` under `dir`, with the
// environment's settings `settings` (NAME=VALUE each) besides.
inline Ran exportto(const std::string& input, const std::string& dialect, const TempDir& dir, const std::string& name,
                    const std::vector<std::string>& settings = {}) {
  spit(dir.file(name + ".txt"), input);
  std::vector<std::string> args{"/usr/bin/env"};
  args.insert(args.end(), settings.begin(), settings.end());
  args.insert(args.end(), {NATJOIN_SQL_BINARY, "--dialect", dialect, dir.file(name + ".txt"), dir.file(name)});
  return run(args, dir.path);
}

// The input of every end-to-end fixture whose run reaches the join.
inline std::vector<std::string> fixtureinputs() {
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

// Small random inputs: up to four tables, some with the same name, of
// attributes that repeat across tables (one written with two blanks), rows
// that repeat, empty tables, and awkward values; queries that name tables
// twice, name unknown ones or share nothing (products). `utf8`: values are
// valid UTF-8, as DuckDB requires.
inline std::vector<std::string> randominputs(int count, unsigned seed, bool utf8) {
  std::mt19937 random(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> attrs = {"a int", "b int", "a char", "c int", "d char", "a  int"};
  std::vector<std::string> values = {"1",         "2",  "1",    "x y", "q\"t\"", "t\tb", "r\rs", "tail ",
                                     "\xc3\xa9t", "'s", "NULL", "NA",  "nan",    "-0",   "1.0",  " "};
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

}  // namespace natjoin::testing
