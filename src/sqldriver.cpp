// natjoin-sql's run: the arguments, the input read as natjoin reads it (as if
// its line end were appended, without touching it), a check that the engine
// carries every value, then the CSV files and the script.
#include "sqldriver.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "messages.h"
#include "query.h"
#include "reader.h"
#include "split.h"
#include "sqlexport.h"
#include "status.h"
#include "tablereader.h"

#ifndef NATJOIN_VERSION
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {

namespace {

// natjoin-sql's own failures, after natjoin's.
enum class SqlStatus : int {
  dirnotempty = 10,  // the output directory exists and holds files
  dirwrite = 11,     // the output directory or a file in it cannot be made
  unfit = 12,        // a value the engine cannot carry
};

constexpr std::string_view usage = "Hasznalat: natjoin-sql [--dialect sqlite|duckdb] INPUT DIR\n";

constexpr std::string_view help =
    "Hasznalat: natjoin-sql [--dialect sqlite|duckdb] INPUT DIR\n"
    "          natjoin-sql --help | --version\n"
    "\n"
    "Az INPUT-ot ugy olvassa, ahogy a natjoin, de nem valtoztat rajta. A DIR\n"
    "konyvtarba (ha nincs, letrehozza; ha nem ures, elutasitja) CSV fajlba irja\n"
    "a lekerdezes minden tablajat, es a query.sql szkriptet sqlite3-hoz (ez az\n"
    "alapertelmezes) vagy DuckDB-hez. A szkript a DIR-ben futtatva\n"
    "(cd DIR && sqlite3 join.db < query.sql) a result.txt fajlba irja azokat a\n"
    "sorokat, amelyeket a natjoin a result(...) sora utan ir.\n"
    "\n"
    "Kilepesi kodok: 0 siker; 1 hibas parameterek; 2 az INPUT nem olvashato;\n"
    "5 a lekerdezes nem nevez meg tablat; 8 az INPUT olvasasa sikertelen;\n"
    "9 nincs eleg memoria; 10 a DIR nem ures; 11 a DIR vagy egy fajlja nem\n"
    "irhato; 12 olyan ertek, amelyet az SQL motor nem ad vissza hiven (NUL\n"
    "bajt; DuckDB-nel nem UTF-8 szoveg).\n"
    "\n"
    "Kezikonyv: man natjoin-sql\n";

std::string unfittext(Dialect dialect, std::uint64_t line) {
  return "Hiba: " + std::to_string(line) +
         (dialect == Dialect::sqlite ? ". sor: NUL bajt, amit az SQL motor nem ad vissza hiven!\n"
                                     : ". sor: NUL bajt vagy nem UTF-8 szoveg, amit a DuckDB nem ad vissza hiven!\n");
}

// Whether every attribute and value of the tables `order` names is one the
// dialect carries.
bool allcarried(Dialect dialect, const Store& store, const std::vector<std::int64_t>& order) {
  for (const std::int64_t t : exportedtables(order)) {
    const Table& table = store.tables[static_cast<std::size_t>(t)];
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
    if (number < 3 || line.empty()) continue;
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
Found lookat(const char* dir) {
  DIR* handle = opendir(dir);
  if (handle == nullptr) return errno == ENOENT ? Found::missing : Found::other;
  Found found = Found::empty;
  for (const dirent* entry; (entry = readdir(handle)) != nullptr;)
    if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") found = Found::full;
  closedir(handle);
  return found;
}

struct Arguments {
  Dialect dialect = Dialect::sqlite;
  std::vector<const char*> files;  // INPUT and DIR
};

int execute(const Arguments& args, const SysIo& io, const Tuning& tuning, std::vector<LineWarning>& warnings,
            std::string& message) {
  const char* const input = args.files[0];
  const std::string dir = args.files[1];
  const Found found = lookat(dir.c_str());
  if (found == Found::full) return static_cast<int>(SqlStatus::dirnotempty);
  if (found == Found::other) return static_cast<int>(SqlStatus::dirwrite);
  LineReader in(io, tuning);
  if (!in.open(input)) return static_cast<int>(Status::inputopen);
  in.appendfeed();
  std::string queryline;
  Store store;
  const Status read = readinput(in, tuning, queryline, store, warnings);
  if (read != Status::ok) return static_cast<int>(read);
  const std::vector<std::int64_t> order = parsequery(queryline, store);
  if (order.empty()) return static_cast<int>(Status::notable);
  if (!allcarried(args.dialect, store, order)) {
    message = unfittext(args.dialect, firstunfitline(input, io, args.dialect, order));
    return static_cast<int>(SqlStatus::unfit);
  }
  if (found == Found::missing && mkdir(dir.c_str(), 0777) != 0) return static_cast<int>(SqlStatus::dirwrite);
  if (!writeexport(io, tuning, dir, args.dialect, store, order)) return static_cast<int>(SqlStatus::dirwrite);
  return 0;
}

// The message of each failure.
std::string_view messageof(int status) {
  if (status == static_cast<int>(SqlStatus::dirnotempty)) return "A kimeneti konyvtar nem ures!\n";
  if (status == static_cast<int>(SqlStatus::dirwrite)) return "A kimeneti konyvtar nem irhato!\n";
  return message(static_cast<Status>(status));
}

// Reads the options and the two file names; returns false, with `message`
// set, when they are not as the usage line says.
bool parse(int argc, const char* const* argv, Arguments& args, std::string& message) {
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--dialect" || arg.starts_with("--dialect="))) {
      std::string_view name = arg.size() > 9 ? arg.substr(10) : (i + 1 < argc ? std::string_view(argv[++i]) : "");
      if (name != "sqlite" && name != "duckdb") {
        message = "Ismeretlen dialektus: " + std::string(name) + "\n";
        return false;
      }
      args.dialect = name == "sqlite" ? Dialect::sqlite : Dialect::duckdb;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      message = "Ismeretlen kapcsolo: " + std::string(arg) + "\n";
      return false;
    } else {
      args.files.push_back(argv[i]);
    }
  }
  if (args.files.size() == 2) return true;
  message = args.files.size() < 2 ? "Keves parameter!\n" : "Tul sok parameter!\n";
  return false;
}

}  // namespace

int runsql(int argc, const char* const* argv, const SysIo& io, const Tuning& tuning) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    say(help, stdout);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    say("natjoin-sql " NATJOIN_VERSION "\n", stdout);
    return 0;
  }
  Arguments args;
  std::string message;
  if (!parse(argc, argv, args, message)) {
    say(message);
    say(usage);
    return 1;
  }
  int status = 0;
  std::vector<LineWarning> warnings;
  try {
    status = execute(args, io, tuning, warnings, message);
  } catch (const std::bad_alloc&) {
    status = static_cast<int>(Status::nomemory);
  } catch (const std::length_error&) {
    status = static_cast<int>(Status::nomemory);
  }
  report(warnings, message.empty() ? messageof(status) : std::string_view(message));
  return status;
}

}  // namespace natjoin
