// The export of a join's tables: one pass over the input, each named table's
// rows written to its CSV file as they are read.
#include "sql/sqlexport.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "io/query.h"
#include "io/reader.h"
#include "io/tablereader.h"
#include "sql/refusal.h"

namespace natjoin {

namespace {

bool isutf8(std::string_view text) {
  constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};  // the smallest code of each length
  for (std::size_t i = 0; i < text.size();) {
    if (text.size() - i >= 8) {  // eight ASCII bytes at a time, as most text is
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 0;
    if (n == 0 || text.size() - i <= n) return false;
    std::uint32_t code = c & (0x3f >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    if (code < least[n] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return false;
    i += n + 1;
  }
  return true;
}

// One table's CSV file, written row by row.
class CsvFile {
 public:
  CsvFile(const SysIo& io, const Tuning& tuning, const Table& table, std::int64_t t, std::vector<Field> fields)
      : out_(io, tuning), table_(table) {
    written_.table = t;
    written_.fields = std::move(fields);
  }

  // Opens the file at `path` and writes its header row; false when it
  // cannot be opened.
  bool open(const std::string& path) {
    if (!out_.open(path.c_str())) return false;
    std::uint64_t bytes = 0;
    putfield("pos", bytes);
    for (const Field& f : written_.fields) {
      out_.put(',');
      putfield(fieldname(table_, f), bytes);
    }
    endline(bytes + written_.fields.size());
    return true;
  }
  // Writes the row `rows` holds (a single one); returns what it takes in a
  // PostgreSQL page, as pagebytes() counts.
  std::uint64_t row(const Rows& rows) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, ++written_.rows);
    out_.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    std::uint64_t bytes = static_cast<std::uint64_t>(end - digits);
    std::uint64_t page = rowpagebytes;
    for (const Field& f : written_.fields) {
      out_.put(',');
      const std::string_view cells = rows.cells(0, f.first, f.count);
      const std::string_view text = cells.substr(0, cells.size() - 1);  // less the last comma
      putfield(text, bytes);
      page += pagebytes(text.size());
    }
    endline(bytes + written_.fields.size());
    return page;
  }
  // Ends the file; false when a write or the close failed.
  bool close() { return out_.close(); }
  bool failed() const { return out_.failed(); }
  const Written& written() const { return written_; }

 private:
  // Writes `field` between double quotes, each quote inside it doubled, and
  // counts its bytes into `bytes`.
  void putfield(std::string_view field, std::uint64_t& bytes) {
    bytes += field.size() + 2;
    out_.put('"');
    for (const char* q; (q = static_cast<const char*>(std::memchr(field.data(), '"', field.size()))) != nullptr;) {
      const std::size_t at = static_cast<std::size_t>(q - field.data());
      out_.put(field.substr(0, at + 1));
      out_.put('"');
      ++bytes;
      field.remove_prefix(at + 1);
    }
    out_.put(field);
    out_.put('"');
  }
  // Ends a line of `bytes` bytes before its line end.
  void endline(std::uint64_t bytes) {
    out_.put('\n');
    written_.longest = std::max(written_.longest, bytes + 1);
  }

  OutFile out_;
  const Table& table_;
  Written written_;
};

// The pass over the input: its lines read as natjoin's reader reads them, and
// the sink of that reader: each named table's rows written to its file one
// at a time, as they are staged.
class Pass final : public TableSink {
 public:
  Pass(const SysIo& io, const Tuning& tuning, const ExportTo& to, Exported& exported, Outcome& outcome)
      : TableSink(1),
        io_(io),
        tuning_(tuning),
        to_(to),
        limits_(capacity(to.dialect)),
        exported_(exported),
        outcome_(outcome) {}

  Status run(LineReader& in) {
    readhead(in, exported_.queryline, outcome_.warnings);
    const std::vector<std::string_view> names = querynames(exported_.queryline);
    named_ = Names(names.begin(), names.end());
    state_.stored = &named_;
    for (std::string_view line; in.next(line); ++number_)
      if (const Status status = read(line); status != Status::ok) return status;
    if (in.failed()) return Status::inputread;
    if (const Status status = read("\n"); status != Status::ok) return status;
    if (!closefile()) return Status::dirwrite;
    outcome_.querywarnings = querywarnings(exported_.queryline, exported_.store);
    exported_.order = parsequery(exported_.queryline, exported_.store);
    if (exported_.order.empty()) return Status::notable;
    if (exported_.order.size() > limits_.instances)
      return unfit(1, Unfit::tables, exported_.order.size(), limits_.instances);
    return Status::ok;
  }

  // A header opened a table: the last one's file is done, and a named one
  // gets its own.
  void open(Table table) override {
    exported_.store.tables.push_back(std::move(table));
    if (status_ == Status::ok) status_ = openfile();
  }

  // A row of the open table was staged: written to its file when the table
  // is named, and dropped either way (the reader need not keep it).
  void take(Rows& rows) override {
    if (status_ == Status::ok && file_ && rows.count() > 0) status_ = write(rows);
    rows.clear(rows.width());
  }

 private:
  // Reads one input line, the one `number_` counts.
  Status read(std::string_view line) {
    const Warning warning = processline(line, state_, *this);
    if (warning != Warning::none) outcome_.warnings.push_back({number_, warning});
    return status_;
  }

  Status write(const Rows& rows) {
    assert(rows.count() == 1);  // a batch of one row
    if (!carries(to_.dialect, rows.cells(0, 0, rows.width()))) return unfit(number_, Unfit::value);
    const std::uint64_t page = file_->row(rows);
    if (page > limits_.rowbytes) return unfit(number_, Unfit::row, 0, limits_.rowbytes);
    return file_->failed() ? Status::dirwrite : Status::ok;
  }

  Status openfile() {
    if (!closefile()) return Status::dirwrite;
    const auto t = static_cast<std::int64_t>(exported_.store.tables.size() - 1);
    const Table& table = exported_.store.table(t);
    if (!state_.storing) return Status::ok;
    for (const Attribute& a : table.attrs)
      if (!carries(to_.dialect, a.text)) return unfit(number_, Unfit::value);
    const bool pack = table.attrs.size() > limits_.unpacked;
    std::vector<Field> fields = fieldsof(pack ? comparedby(t) : std::vector<bool>(table.attrs.size()), pack);
    if (fields.size() + 1 > limits_.columns) return unfit(number_, Unfit::columns, fields.size() + 1, limits_.columns);
    const std::string path = to_.dir + "/" + csvname(t);
    to_.made->push_back(path);
    file_ = std::make_unique<CsvFile>(io_, tuning_, table, t, std::move(fields));
    return file_->open(path) ? Status::ok : Status::dirwrite;
  }

  bool closefile() {
    if (!file_) return true;
    const bool closed = file_->close();
    exported_.written.push_back(file_->written());
    file_.reset();
    return closed;
  }

  // Which attributes of table t a step compares, from every table's header;
  // where the headers cannot be read (standard input, read once), each one.
  std::vector<bool> comparedby(std::int64_t t) {
    if (!to_.headers) return std::vector<bool>(exported_.store.table(t).attrs.size(), true);
    if (!headers_) headers_ = to_.headers();
    return comparedof(*headers_, parsequery(exported_.queryline, *headers_), t);
  }

  Status unfit(std::uint64_t line, Unfit what, std::uint64_t needed = 0, std::uint64_t limit = 0) {
    outcome_.detail = refusaltext({line, to_.dialect, what, needed, limit});
    return Status::unfit;
  }

  const SysIo& io_;
  const Tuning& tuning_;
  const ExportTo& to_;
  const Capacity limits_;
  Exported& exported_;
  Outcome& outcome_;
  Names named_;                            // the names the query gives
  ReaderState state_;                      // the reader's
  std::uint64_t number_ = firsttableline;  // the line being read, counted from 1
  Status status_ = Status::ok;             // the first failure of open() or take()
  std::unique_ptr<CsvFile> file_;          // the open table's file, when the query names it
  std::optional<Store> headers_;           // every table's header, once asked for
};

}  // namespace

bool carries(Dialect dialect, std::string_view text) {
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return false;
  return dialect == Dialect::sqlite || dialect == Dialect::dask || isutf8(text);
}

std::vector<std::int64_t> exportedtables(const std::vector<std::int64_t>& order) {
  std::vector<std::int64_t> tables = order;
  std::ranges::sort(tables);
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  return tables;
}

Status exporttables(LineReader& in, const Tuning& tuning, const ExportTo& to, Exported& exported, Outcome& outcome) {
  const Status status = Pass(in.io(), tuning, to, exported, outcome).run(in);
  namecommaheaders(exported.store, outcome.warnings);
  return status;
}

}  // namespace natjoin
