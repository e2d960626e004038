// The reader's sink for tables that may not all be held: a store that
// keeps rows while they fit its share of memory, and a temporary file for
// every row that comes past that.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/store.h"
#include "io/reader.h"
#include "spill/records.h"

namespace natjoin {

// Keeps tables in `store` while their rows take at most `keep` bytes; the
// rows of a table from the first batch past that on go to one temporary
// file of `directory`, a segment per table, which the first such row
// makes. Rows that all fit make no file.
class OverflowSink final : public TableSink {
 public:
  // Rows come in batches of at most `batch`.
  OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory, std::size_t batch);

  void open(Table table) override;
  void take(Rows& rows) override;
  // Per table of the store, the rows it does not hold, which follow its
  // held ones; the sink must live while they are read.
  std::vector<Segment> finish();

 private:
  void endtable();

  Store& store_;
  std::uint64_t keep_;
  const TempDirectory& directory_;
  std::uint64_t held_ = 0;   // bytes of rows the store holds
  bool spilling_ = false;    // the open table's rows go to the file
  std::uint64_t place_ = 0;  // rows the open table has had
  std::unique_ptr<TempFile> file_;
  std::optional<RecordWriter> writer_;
  std::vector<Segment> overflow_;  // per table
};

}  // namespace natjoin
