// Tests that the sources keep the layer order CONTRIBUTING.md gives: every
// quoted include points to a module of a lower layer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "support.h"

namespace {

namespace fs = std::filesystem;

// The layer of each module, from the numbered list under "### Layers".
std::map<std::string, int> layers() {
  std::ifstream in(fs::path(NATJOIN_SOURCE_DIR) / "CONTRIBUTING.md");
  std::map<std::string, int> layer;
  bool inlist = false;
  const std::regex item(R"(^(\d+)\. (.*)$)");
  const std::regex name("`([a-z0-9]+)`");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) inlist = line == "### Layers";
    std::smatch m;
    if (!inlist || !std::regex_match(line, m, item)) continue;
    const int number = std::stoi(m[1]);
    const std::string names = m[2];
    for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it)
      EXPECT_TRUE(layer.emplace((*it)[1], number).second) << (*it)[1] << " is listed twice";
  }
  return layer;
}

TEST(Layers, EveryIncludePointsDown) {
  // The core's modules lie in src/, natjoin-sql's in src/sql/: the core
  // includes none of natjoin-sql's.
  const std::map<std::string, int> layer = layers();
  ASSERT_GE(layer.size(), 10u) << "no layer list in CONTRIBUTING.md";
  const std::regex include(R"re(^#include "([a-z0-9]+)\.h")re");
  const fs::path src = fs::path(NATJOIN_SOURCE_DIR) / "src";
  std::set<std::string> sqlmodules;
  for (const auto& entry : fs::directory_iterator(src / "sql")) sqlmodules.insert(entry.path().stem().string());
  std::set<std::string> modules;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_directory()) continue;
    const std::string module = entry.path().stem().string();
    const bool core = entry.path().parent_path() == src;
    modules.insert(module);
    const auto own = layer.find(module);
    if (own == layer.end()) {
      ADD_FAILURE() << module << " is in no layer";
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include) || m[1] == module) continue;
      const auto to = layer.find(m[1]);
      ASSERT_NE(to, layer.end()) << entry.path().filename() << " includes " << m[1] << ", which is in no layer";
      EXPECT_LT(to->second, own->second) << entry.path().filename() << " (layer " << own->second << ") includes "
                                         << m[1] << " (layer " << to->second << ")";
      EXPECT_FALSE(core && sqlmodules.contains(m[1]))
          << entry.path().filename() << " is the core's and includes natjoin-sql's " << m[1];
    }
  }
  for (const auto& [module, number] : layer) EXPECT_TRUE(modules.contains(module)) << module << " is not in src/";
}

}  // namespace
