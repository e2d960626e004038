// Tests that the sources keep the layout CONTRIBUTING.md gives: every module
// lies in the folder its list names, and every quoted include names its
// folder and points to an earlier folder, or to a lower layer of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace {

namespace fs = std::filesystem;

struct Place {
  std::size_t folder;  // its folder's place in the list, from 0
  int layer;           // its line within the folder
};

struct Layout {
  std::vector<std::string> folders;    // in order
  std::map<std::string, Place> where;  // "folder/module"
};

// The folders and layers under "### Layers": a heading "#### NAME/" per
// folder, then its numbered lines of modules.
Layout layout() {
  std::ifstream in(fs::path(NATJOIN_SOURCE_DIR) / "CONTRIBUTING.md");
  Layout found;
  bool inlist = false;
  const std::regex folder(R"(^#### ([a-z]+)/$)");
  const std::regex item(R"(^(\d+)\. (.*)$)");
  const std::regex name("`([a-z0-9]+)`");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.starts_with("### ") || line.starts_with("## ")) inlist = line == "### Layers";
    if (!inlist) continue;
    if (std::regex_match(line, m, folder)) {
      found.folders.push_back(m[1]);
      continue;
    }
    if (found.folders.empty() || !std::regex_match(line, m, item)) continue;
    const int number = std::stoi(m[1]);
    const std::string names = m[2];
    for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
      const std::string module = found.folders.back() + "/" + (*it)[1].str();
      EXPECT_TRUE(found.where.emplace(module, Place{found.folders.size() - 1, number}).second)
          << module << " is listed twice";
    }
  }
  return found;
}

TEST(Layers, EveryIncludePointsDown) {
  // Within a folder, a lower line; across folders, an earlier folder: so the
  // engine includes nothing of files and formats, and the core nothing of
  // natjoin-sql.
  const Layout layout = ::layout();
  ASSERT_GE(layout.folders.size(), 4u) << "no folder list in CONTRIBUTING.md";
  const std::regex include(R"re(^#include "([a-z0-9/]+)\.h")re");
  const fs::path src = fs::path(NATJOIN_SOURCE_DIR) / "src";
  std::set<std::string> modules;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_directory() || (extension != ".h" && extension != ".cpp")) continue;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string module = (relative.parent_path() / relative.stem()).string();
    modules.insert(module);
    const auto own = layout.where.find(module);
    if (own == layout.where.end()) {
      ADD_FAILURE() << module << " is in no layer of its folder";
      continue;
    }
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include) || m[1] == module) continue;
      const auto to = layout.where.find(m[1]);
      ASSERT_NE(to, layout.where.end()) << module << " includes " << m[1]
                                        << ", which names no folder or is in no layer";
      const Place& from = own->second;
      const Place& at = to->second;
      EXPECT_TRUE(at.folder < from.folder || (at.folder == from.folder && at.layer < from.layer))
          << module << " (" << layout.folders[from.folder] << "/, layer " << from.layer << ") includes " << m[1] << " ("
          << layout.folders[at.folder] << "/, layer " << at.layer << ")";
      // The two programs stand side by side on what they share.
      EXPECT_FALSE(layout.folders[from.folder] == "sql" && layout.folders[at.folder] == "program")
          << module << " includes " << m[1] << ", of the other program";
    }
  }
  for (const auto& [module, place] : layout.where) EXPECT_TRUE(modules.contains(module)) << module << " is not in src/";
}

}  // namespace
