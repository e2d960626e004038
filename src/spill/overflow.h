// The reader's sink for tables that may not all be held: a store that
// keeps rows while they fit its share of memory, and a temporary file for
// every row that comes past that.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/memorypolicy.h"
#include "engine/store.h"
#include "io/reader.h"
#include "spill/records.h"

namespace natjoin {

// Keeps tables in `store` while their rows take at most `keep` bytes; the
// rows of a table from the first batch past that on go to one temporary
// file of `directory`, a segment per table, which the first such row
// makes. Rows that all fit make no file. Readers that read at once each
// have a sink of their own (another()), and all of them share the `keep`
// bytes.
class OverflowSink final : public TableSink {
 public:
  // Rows come in batches of at most `batch`, and as the memory policy's
  // read plan for `keep` says.
  OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory, std::size_t batch);

  void open(Table table) override;
  void take(Rows& rows) override;
  std::unique_ptr<TableSink> another(Store& store) override;
  void adopt(TableSink& other) override;
  // Per table of the store, the rows it does not hold, which follow its
  // held ones; the sink must live while they are read.
  std::vector<Segment> finish();

 private:
  OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory, const memorypolicy::ReadPlan& plan);
  // A sink for another reader, sharing `first`'s count of what is held.
  OverflowSink(Store& store, OverflowSink& first);
  // Counts `bytes` more held, where they fit within `keep`.
  bool keeps(std::uint64_t bytes);
  void endtable();

  Store& store_;
  std::uint64_t keep_;
  const TempDirectory& directory_;
  std::size_t filebuffer_;                  // of the file the rows past `keep` go to
  std::atomic<std::uint64_t> heldhere_{0};  // bytes of rows the stores hold, where this is the first sink
  std::atomic<std::uint64_t>* held_;        // the first sink's count
  bool spilling_ = false;                   // the open table's rows go to the file
  std::uint64_t place_ = 0;                 // rows the open table has had
  std::unique_ptr<TempFile> file_;
  std::optional<RecordWriter> writer_;
  std::vector<std::unique_ptr<TempFile>> adopted_;  // the files of the sinks adopted
  std::vector<Segment> overflow_;                   // per table
};

}  // namespace natjoin
