// The input reader: classifies each input line from the third on and builds
// the stored tables.
//
// A line is a header when it is not empty, ends in ")" and holds a "(";
// otherwise an empty line (or the one-character line-feed text the driver
// sends after the last line) ends a block, and any other line is a data line.
// Data lines are staged in the reader's state and handed to the reader's
// sink, which keeps or writes them: when a block end or the next header
// completes the table, and besides whenever the sink's batch of rows is
// staged; data lines after a completed block continue the same table.
// processline never fails (short of memory); it reports lines it could not
// store fully, and only the caller decides what to say about them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "engine/store.h"

namespace natjoin {

// Table names, as the query line names them.
using Names = std::unordered_set<std::string_view>;

// Where a reader's tables go, table by table: a header opens a table, and
// its rows follow in input order, as many at a time as the sink's batch at
// most, or fewer once they take its batch's bytes (and whatever is staged
// when the table's block ends). There are three: the store keeps them
// (StoreSink); a store that may not hold them all keeps what fits and
// writes the rest to a temporary file (spill/overflow.h); natjoin-sql's
// export writes each row to a file as it comes, holding none.
class TableSink {
 public:
  // Hands rows over once `batch` of them, or `bytes` of theirs, are staged
  // (and at each block end).
  explicit TableSink(std::size_t batch, std::size_t bytes = SIZE_MAX) : batch_(batch), bytes_(bytes) {
    assert(batch > 0);
  }
  TableSink(const TableSink&) = delete;
  TableSink& operator=(const TableSink&) = delete;
  virtual ~TableSink() = default;

  // A header declared `table`, which has no rows: rows are the new table's
  // from now on, and the table before it has had all of its own.
  virtual void open(Table table) = 0;
  // Takes the open table's next rows out of `rows`, in input order, leaving
  // it empty (of that width).
  virtual void take(Rows& rows) = 0;
  // A sink of this kind for the tables another reader reads at the same
  // time into `store`, sharing what this one may hold: a StoreSink unless
  // the kind says otherwise. Its tables come after this one's.
  virtual std::unique_ptr<TableSink> another(Store& store);
  // Takes over what `other`, which another() made and which takes no more
  // rows, keeps of its tables besides its store, once that store's tables
  // were moved after this one's.
  virtual void adopt(TableSink& other) { (void)other; }
  std::size_t batch() const { return batch_; }
  std::size_t batchbytes() const { return bytes_; }

 private:
  std::size_t batch_;
  std::size_t bytes_;
};

// The sink that keeps every table and its rows in a Store, a block's rows
// handed over at once.
class StoreSink final : public TableSink {
 public:
  explicit StoreSink(Store& store) : TableSink(SIZE_MAX), store_(store) {}
  void open(Table table) override { store_.tables.push_back(std::move(table)); }
  void take(Rows& rows) override;

 private:
  Store& store_;
};

// What the reader keeps between lines; value-initialised at the start of a run.
struct ReaderState {
  bool declared = false;  // a header has been read
  bool lastline = false;  // rows are staged that no block end has completed yet
  Rows rowbuffer;         // the staged rows of the open table
  // The tables whose rows are stored; every table when null. A table not
  // among them is declared with its attributes and its data lines are
  // warned about as any other's, but its rows are dropped as they come.
  const Names* stored = nullptr;
  bool storing = true;  // the open table's rows are stored
  std::string opened;   // the open table's name
  std::string before;   // the name of the table declared before it
};

// Whether processline() takes `line` for a table header.
bool isheader(std::string_view line);

// Handles one input line (without its line end), handing what it declares
// and stages to `sink`, the same for every line of a run. The view is read
// during the call only.
Warning processline(std::string_view line, ReaderState& state, TableSink& sink);

// The warning processline() just gave about line `line`, with the names
// `state` holds for it.
LineWarning linewarning(std::uint64_t line, Warning warning, const ReaderState& state);

// Drops the warnings about headers right after a data line whose tables the
// query names (`named`): those were meant.
void keepunnamed(const Names& named, std::vector<LineWarning>& warnings);

// Fills in the names that the warnings about headers whose table name holds
// a comma give: each such warning, in line order, is about the next such
// table of `store`, in declaration order, and the table declared before it.
void namecommaheaders(const Store& store, std::vector<LineWarning>& warnings);

// The attribute declarations of a header line: the text between the first
// "(" and the closing ")" (the line's last character), split at every ","
// outside parentheses opened within that text. Requires a header line.
std::vector<std::string_view> declarations(std::string_view header);

}  // namespace natjoin
