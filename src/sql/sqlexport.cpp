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

#include "base/hash.h"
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

// One table's CSV file, or the files of its parts, written row by row.
class CsvFile {
 public:
  // A row goes to the part that the hash of its attributes `splitby` picks
  // among `parts`; with one part, to the one file.
  CsvFile(const SysIo& io, const Tuning& tuning, const Table& table, std::int64_t t, std::vector<Field> fields,
          std::vector<std::size_t> splitby, std::size_t parts)
      : table_(table), splitby_(std::move(splitby)) {
    assert(parts >= 1 && (parts == 1 || !splitby_.empty()));
    // Many parts are open at once: each gets a small buffer and no thread.
    Tuning each = tuning;
    if (parts > 1) {
      each.threads = 1;
      each.writebuffer = std::size_t{16} << 10;
    }
    for (std::size_t k = 0; k < parts; ++k) out_.push_back(std::make_unique<OutFile>(io, each));
    written_.table = t;
    written_.fields = std::move(fields);
    written_.parts = parts;
  }

  // Opens the files at `paths`, one per part, and writes the header row in
  // each; false when one cannot be opened.
  bool open(const std::vector<std::string>& paths) {
    assert(paths.size() == out_.size());
    for (std::size_t k = 0; k < paths.size(); ++k) {
      OutFile& out = *out_[k];
      if (!out.open(paths[k].c_str())) return false;
      std::uint64_t bytes = 0;
      putfield(out, "pos", bytes);
      for (const Field& f : written_.fields) {
        out.put(',');
        putfield(out, fieldname(table_, f), bytes);
      }
      endline(out, bytes + written_.fields.size());
    }
    return true;
  }
  // Writes the row `rows` holds (a single one); returns what it takes in a
  // PostgreSQL page, as pagebytes() counts.
  std::uint64_t row(const Rows& rows) {
    OutFile& out = *out_[part(rows)];
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, ++written_.rows);
    out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    std::uint64_t bytes = static_cast<std::uint64_t>(end - digits);
    std::uint64_t page = rowpagebytes;
    for (const Field& f : written_.fields) {
      out.put(',');
      const std::string_view text = value(rows, f.first, f.count);
      putfield(out, text, bytes);
      page += pagebytes(text.size());
    }
    endline(out, bytes + written_.fields.size());
    failed_ = failed_ || out.failed();
    return page;
  }
  // Ends the files; false when a write or a close failed.
  bool close() {
    bool closed = true;
    for (const auto& out : out_) closed = out->close() && closed;
    return closed;
  }
  // Whether a write of a row failed (close() tells of the rest).
  bool failed() const { return failed_; }
  const Written& written() const { return written_; }

 private:
  // The text of attributes [first, first + count) of the row, separated by commas.
  static std::string_view value(const Rows& rows, std::size_t first, std::size_t count) {
    const std::string_view cells = rows.cells(0, first, count);
    return cells.substr(0, cells.size() - 1);  // less the last comma
  }
  // The part of the row `rows` holds.
  std::size_t part(const Rows& rows) const {
    if (out_.size() == 1) return 0;
    std::uint64_t hash = hashseed;
    for (const std::size_t a : splitby_) hash = hashvalue(value(rows, a, 1), hash);
    return static_cast<std::size_t>(hash % out_.size());
  }
  // Writes `field` between double quotes, each quote inside it doubled, and
  // counts its bytes into `bytes`.
  static void putfield(OutFile& out, std::string_view field, std::uint64_t& bytes) {
    bytes += field.size() + 2;
    out.put('"');
    for (const char* q; (q = static_cast<const char*>(std::memchr(field.data(), '"', field.size()))) != nullptr;) {
      const std::size_t at = static_cast<std::size_t>(q - field.data());
      out.put(field.substr(0, at + 1));
      out.put('"');
      ++bytes;
      field.remove_prefix(at + 1);
    }
    out.put(field);
    out.put('"');
  }
  // Ends a line of `bytes` bytes before its line end.
  void endline(OutFile& out, std::uint64_t bytes) {
    out.put('\n');
    written_.longest = std::max(written_.longest, bytes + 1);
  }

  std::vector<std::unique_ptr<OutFile>> out_;  // the file, or one per part
  const Table& table_;
  const std::vector<std::size_t> splitby_;  // attributes whose values pick a row's part
  Written written_;
  bool failed_ = false;  // a file a row went to has failed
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
    keepunnamed(named_, outcome_.warnings);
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
    if (warning != Warning::none) outcome_.warnings.push_back(linewarning(number_, warning, state_));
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
    std::vector<std::size_t> by = splitby(t);
    const std::size_t parts = by.empty() ? 1 : to_.parts;
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < parts; ++k) paths.push_back(to_.dir + "/" + (parts == 1 ? csvname(t) : csvname(t, k)));
    to_.made->insert(to_.made->end(), paths.begin(), paths.end());
    file_ = std::make_unique<CsvFile>(io_, tuning_, table, t, std::move(fields), std::move(by), parts);
    return file_->open(paths) ? Status::ok : Status::dirwrite;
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
    return comparedof(headers(), parsequery(exported_.queryline, headers()), t);
  }

  // The attributes of table t whose values pick its rows' part, in the order
  // of the first step's pairs; none when its rows stay in one file.
  std::vector<std::size_t> splitby(std::int64_t t) {
    if (to_.parts == 1 || !to_.headers) return {};
    const std::vector<std::int64_t> order = parsequery(exported_.queryline, headers());
    FirstPairs pairs = firstpairs(headers(), order);
    if (pairs.left.empty()) return {};
    if (order[0] == order[1]) return pairs.left == pairs.right ? pairs.left : std::vector<std::size_t>();
    if (t == order[0]) return std::move(pairs.left);
    if (t == order[1]) return std::move(pairs.right);
    return {};
  }

  // Every table's header, read once, when first asked for.
  const Store& headers() {
    if (!headers_) headers_ = to_.headers();
    return *headers_;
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
  assert(to.parts >= 1 && (to.parts == 1 || to.dialect == Dialect::dask));
  const Status status = Pass(in.io(), tuning, to, exported, outcome).run(in);
  namecommaheaders(exported.store, outcome.warnings);
  return status;
}

}  // namespace natjoin
