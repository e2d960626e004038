// natjoin-sql's run: the arguments, the directory, the input read as natjoin
// reads it (as if its line end were appended, without touching it) while
// the CSV files are written, then the script; after a failure, the
// directory as it was.
#include "sql/sqldriver.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "cli/shell.h"
#include "io/linereader.h"
#include "io/outfile.h"
#include "io/reader.h"
#include "io/tablereader.h"
#include "sql/daskscript.h"
#include "sql/sqlexport.h"
#include "sql/sqlplan.h"
#include "sql/sqlscript.h"

namespace natjoin {

namespace {

enum class Found { missing, empty, full, file, other };

// What stands at `dir`: nothing, an empty directory, a directory with files
// in it, something that is not a directory, or something that cannot be read.
Found lookat(const SysIo& io, const char* dir) {
  DIR* handle = io.opendir(dir);
  if (handle == nullptr) return errno == ENOENT ? Found::missing : errno == ENOTDIR ? Found::file : Found::other;
  Found found = Found::empty;
  for (const dirent* entry; (entry = readdir(handle)) != nullptr;)
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") found = Found::full;
  closedir(handle);
  return found;
}

// What an export makes in its directory, taken back unless the export is
// kept: after a failure the directory is as the user gave it (it was empty
// or missing before, so every file the export made is the export's).
class Undo {
 public:
  Undo(const SysIo& io, const std::string& dir, bool madedir) : io_(io), dir_(madedir ? dir : std::string()) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (kept_) return;
    for (const std::string& file : made) io_.unlink(file.c_str());
    if (!dir_.empty()) io_.rmdir(dir_.c_str());
  }
  void keep() { kept_ = true; }

  std::vector<std::string> made;  // every file the export may have made

 private:
  const SysIo& io_;
  std::string dir_;  // the directory, when the export made it
  bool kept_ = false;
};

struct Arguments {
  Dialect dialect = Dialect::sqlite;
  std::size_t parts = 0;  // NATJOIN_DASK_PARTS; 0: not set
  std::string input;      // "-": standard input
  std::string dir;
};

// Every table's header of the input at `path`, read anew; no rows.
Store headersof(const char* path, const SysIo& io, const Tuning& tuning) {
  LineReader in(io, tuning);
  Store store;
  if (!in.open(path)) return store;
  in.appendfeed();
  std::string queryline;
  std::vector<LineWarning> warnings;
  readhead(in, queryline, warnings);
  const Names none;
  readtables(in, tuning, store, warnings, &none);
  return store;
}

// Input bytes per part of the first step's tables in a Dask export: a part
// of each table is one partition, and about 1.5 MB of its file, which a
// worker of 400 MB joins and sorts with room to spare.
constexpr std::uint64_t partbytes = std::uint64_t{3} << 20;
// Part files are open at once, one table's at a time.
constexpr std::size_t mostparts = 512;

// The parts NATJOIN_DASK_PARTS asks for: a number from 1 to mostparts; 0
// where it is not set or empty; nothing where it is something else.
std::optional<std::size_t> askedparts() {
  const char* const set = std::getenv("NATJOIN_DASK_PARTS");
  if (set == nullptr || *set == '\0') return 0;
  std::size_t parts = 0;
  const char* const end = set + std::strlen(set);
  const auto [at, error] = std::from_chars(set, end, parts);
  if (error != std::errc() || at != end || parts < 1 || parts > mostparts) return std::nullopt;
  return parts;
}

// The parts of the first step's tables in a Dask export of `in`: `asked`
// where it is not 0, else one per partbytes of the input (one from standard
// input).
std::size_t daskparts(const LineReader& in, std::size_t asked) {
  if (asked != 0) return asked;
  const std::uint64_t size = in.regularsize().value_or(0);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size / partbytes, 1, mostparts));
}

// Writes the script for the export into `dir`.
bool writescript(const SysIo& io, const Tuning& tuning, const std::string& dir, Dialect dialect,
                 const Exported& exported, std::vector<std::string>& made) {
  const Plan plan = makeplan(exported.store, exported.order, exported.written);
  const bool python = dialect == Dialect::dask;
  const std::string path = dir + "/" + std::string(python ? daskscriptname : sqlscriptname);
  made.push_back(path);
  OutFile out(io, tuning);
  if (!out.open(path.c_str())) return false;
  out.put(python ? daskscript(plan) : sqlscript(dialect, plan));
  return out.close();
}

Status execute(const Arguments& args, const SysIo& io, const Tuning& tuning, Outcome& outcome) {
  const char* const input = args.input.c_str();
  const std::string& dir = args.dir;
  // The input first, as the usage line reads: a missing input, or a
  // directory given where the input belongs, is not reported as something
  // about the directory.
  LineReader in(io, tuning);
  const bool fromstdin = args.input == "-";
  struct stat st {};
  if (fromstdin) {
    in.adopt(STDIN_FILENO);
  } else if ((io.stat(input, &st) == 0 && S_ISDIR(st.st_mode)) || !in.open(input)) {
    return Status::inputopen;
  }
  in.appendfeed();
  const Found found = lookat(io, dir.c_str());
  if (found == Found::full) return Status::dirnotempty;
  if (found == Found::file) outcome.notdirectory = true;
  if (found == Found::file || found == Found::other) return Status::dirwrite;
  const bool makedir = found == Found::missing;
  if (makedir && io.mkdir(dir.c_str(), 0777) != 0) return Status::dirwrite;
  Undo undo(io, dir, makedir);
  ExportTo to;
  to.dir = dir;
  to.dialect = args.dialect;
  // Standard input is read once: no header after a table is known early.
  if (!fromstdin) to.headers = [&] { return headersof(input, io, tuning); };
  if (args.dialect == Dialect::dask) to.parts = daskparts(in, args.parts);
  to.made = &undo.made;
  Exported exported;
  const Status status = exporttables(in, tuning, to, exported, outcome);
  if (status != Status::ok) return status;
  if (!writescript(io, tuning, dir, args.dialect, exported, undo.made)) return Status::dirwrite;
  undo.keep();
  return Status::ok;
}

std::optional<Dialect> dialectnamed(std::string_view name) {
  if (name == "sqlite" || name == "sqlite3") return Dialect::sqlite;
  if (name == "duckdb") return Dialect::duckdb;
  if (name == "postgres" || name == "postgresql" || name == "psql") return Dialect::postgres;
  if (name == "dask") return Dialect::dask;
  return std::nullopt;
}

// Takes the engine and the two operands from the command line; returns
// false, with what is wrong in `outcome`, when they are not as the usage
// line says.
bool takeline(const CommandLine& line, Arguments& args, Outcome& outcome) {
  if (line.engineset) {
    const std::optional<Dialect> dialect = dialectnamed(line.engine);
    if (!dialect) {
      outcome.misuse = Misuse::dialect;
      outcome.word = line.engine;
      return false;
    }
    args.dialect = *dialect;
  }
  if (args.dialect == Dialect::dask) {
    const std::optional<std::size_t> parts = askedparts();
    if (!parts) {
      outcome.misuse = Misuse::daskparts;
      outcome.word = std::getenv("NATJOIN_DASK_PARTS");
      return false;
    }
    args.parts = *parts;
  }
  assert(line.operands.size() == 2);
  args.input = line.operands[0];
  args.dir = line.operands[1];
  if (args.dir != "-") return true;
  outcome.misuse = Misuse::stdoutdir;
  return false;
}

}  // namespace

int runsql(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  return runprogram(Program::natjoinsql, argc, argv, [&](const CommandLine& line, Outcome& outcome) {
    Arguments args;
    outcome.status = takeline(line, args, outcome) ? execute(args, io, tuning, outcome) : Status::fewarguments;
  });
}

}  // namespace natjoin
