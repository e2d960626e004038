// natjoin-sql's run: the arguments, the input read as natjoin reads it (as if
// its line end were appended, without touching it), a check that the engine
// carries every value, then the CSV files and the script.
#include "sqldriver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "query.h"
#include "reader.h"
#include "shell.h"
#include "split.h"
#include "sqlexport.h"
#include "status.h"
#include "tablereader.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {

namespace {

// Whether every attribute and value of the tables `order` names is one the
// dialect carries.
bool allcarried(Dialect dialect, const Store& store, const std::vector<std::int64_t>& order) {
  for (const std::int64_t t : exportedtables(order)) {
    const Table& table = store.table(t);
    for (const Attribute& a : table.attrs)
      if (!carries(dialect, a.text)) return false;
    for (std::size_t r = 0; r < table.rows.count(); ++r)
      if (!carries(dialect, table.rows.cells(r, 0, table.rows.width()))) return false;
  }
  return true;
}

// The number of the first input line that gives a table `order` names an
// attribute or a value the dialect does not carry: the input read again, line
// by line, classified as the reader classifies lines.
std::uint64_t firstunfitline(const char* input, const SysIo& io, Dialect dialect,
                             const std::vector<std::int64_t>& order) {
  Tuning one;
  one.threads = 1;
  LineReader in(io, one);
  if (!in.open(input)) return 0;
  in.appendfeed();
  const std::vector<std::int64_t> exported = exportedtables(order);
  const auto named = [&](std::size_t t) {
    return std::binary_search(exported.begin(), exported.end(), static_cast<std::int64_t>(t));
  };
  std::size_t tables = 0;
  std::size_t width = 1;
  Rows row;
  std::string_view line;
  for (std::uint64_t number = 1; in.next(line); ++number) {
    if (number < firsttableline || line.empty()) continue;
    if (isheader(line)) {
      const std::vector<std::string_view> declared = declarations(line);
      width = declared.size();
      if (named(tables++))
        for (const std::string_view d : declared)
          if (!carries(dialect, identityof(d))) return number;
    } else if (tables > 0 && named(tables - 1)) {
      row.clear(width);
      appendrow(line, row);
      if (!carries(dialect, row.cells(0, 0, width))) return number;
    }
  }
  return 0;
}

enum class Found { missing, empty, full, other };

// What stands at `dir`: nothing, an empty directory, a directory with files
// in it, or something else.
Found lookat(const SysIo& io, const char* dir) {
  DIR* handle = io.opendir(dir);
  if (handle == nullptr) return errno == ENOENT ? Found::missing : Found::other;
  Found found = Found::empty;
  for (const dirent* entry; (entry = readdir(handle)) != nullptr;)
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") found = Found::full;
  closedir(handle);
  return found;
}

// What an export makes in its directory, taken back unless the export is
// kept: after a failure the directory is as the user gave it (it was empty
// or missing before, so every file of the export's names is the export's).
class Undo {
 public:
  Undo(const SysIo& io, const std::string& dir, const std::vector<std::int64_t>& tables, bool madedir)
      : io_(io), dir_(madedir ? dir : std::string()) {
    for (const std::int64_t t : tables) files_.push_back(dir + "/" + csvname(t));
    files_.push_back(dir + "/" + std::string(scriptname));
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    for (const std::string& file : files_) io_.unlink(file.c_str());
    if (!dir_.empty()) io_.rmdir(dir_.c_str());
  }
  void keep() { kept_ = true; }

 private:
  const SysIo& io_;
  std::string dir_;                 // the directory, when the export made it
  std::vector<std::string> files_;  // every file the export may make
  bool kept_ = false;
};

struct Arguments {
  Dialect dialect = Dialect::sqlite;
  std::vector<const char*> files;  // INPUT and DIR
};

Status execute(const Arguments& args, const SysIo& io, const Tuning& tuning, Outcome& outcome) {
  const char* const input = args.files[0];
  const std::string dir = args.files[1];
  const Found found = lookat(io, dir.c_str());
  if (found == Found::full) return Status::dirnotempty;
  if (found == Found::other) return Status::dirwrite;
  LineReader in(io, tuning);
  if (!in.open(input)) return Status::inputopen;
  in.appendfeed();
  std::string queryline;
  Store store;
  const Status read = readinput(in, tuning, queryline, store, outcome.warnings);
  if (read != Status::ok) return read;
  outcome.querywarnings = querywarnings(queryline, store);
  const std::vector<std::int64_t> order = parsequery(queryline, store);
  if (order.empty()) return Status::notable;
  if (!allcarried(args.dialect, store, order)) {
    outcome.unfitline = firstunfitline(input, io, args.dialect, order);
    outcome.dialect = args.dialect;
    return Status::unfit;
  }
  const bool makedir = found == Found::missing;
  if (makedir && io.mkdir(dir.c_str(), 0777) != 0) return Status::dirwrite;
  Undo undo(io, dir, exportedtables(order), makedir);
  if (!writeexport(io, tuning, dir, args.dialect, store, order)) return Status::dirwrite;
  undo.keep();
  return Status::ok;
}

// Reads the options and the two file names; returns false, with what is
// wrong in `outcome`, when they are not as the usage line says.
bool parse(int argc, const char* const* argv, Arguments& args, Outcome& outcome) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--dialect" || arg.starts_with("--dialect="))) {
      std::string_view name = arg.size() > 9 ? arg.substr(10) : (i + 1 < argc ? std::string_view(argv[++i]) : "");
      if (name != "sqlite" && name != "duckdb" && name != "postgres") {
        outcome.misuse = Misuse::dialect;
        outcome.word = name;
        return false;
      }
      args.dialect = name == "sqlite" ? Dialect::sqlite : name == "duckdb" ? Dialect::duckdb : Dialect::postgres;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      outcome.misuse = Misuse::option;
      outcome.word = arg;
      return false;
    } else {
      args.files.push_back(argv[i]);
    }
  }
  if (args.files.size() == 2) return true;
  outcome.misuse = args.files.size() < 2 ? Misuse::few : Misuse::many;
  return false;
}

}  // namespace

int runsql(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  return runprogram(Program::natjoinsql, argc, argv, [&](Outcome& outcome) {
    Arguments args;
    outcome.status = parse(argc, argv, args, outcome) ? execute(args, io, tuning, outcome) : Status::fewarguments;
  });
}

}  // namespace natjoin
