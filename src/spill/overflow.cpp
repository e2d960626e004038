// The overflow sink: rows appended to the store's table while they fit,
// written as records once they do not.
#include "spill/overflow.h"

#include <algorithm>
#include <utility>

#include "base/budget.h"
#include "base/memorypolicy.h"

namespace natjoin {

namespace {

// Rows handed over at once, at most: a batch is held twice while it is
// appended.
constexpr std::size_t maxbatch = std::size_t{1} << 15;

}  // namespace

OverflowSink::OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory, std::size_t batch)
    : TableSink(std::clamp<std::size_t>(batch, 1, maxbatch), memorypolicy::batchbytes(keep)),
      store_(store),
      keep_(keep),
      directory_(directory) {}

void OverflowSink::endtable() {
  if (spilling_) overflow_.back() = writer_->finish();
  spilling_ = false;
  place_ = 0;
}

void OverflowSink::open(Table table) {
  if (!overflow_.empty()) endtable();
  store_.tables.push_back(std::move(table));
  overflow_.emplace_back();
}

void OverflowSink::take(Rows& rows) {
  Table& table = store_.tables.back();
  const std::size_t width = table.attrs.size();
  const std::size_t count = rows.count();
  if (!spilling_ && held_ + rows.bytes() <= keep_ &&
      memorypolicy::batchfits(table.rows.bytes(), rows.bytes(), budget::room())) {
    held_ += rows.bytes();
    if (table.rows.count() == 0)
      std::swap(table.rows, rows);
    else
      table.rows.append(rows);
  } else {
    spilling_ = true;
    if (!file_) {
      file_ = std::make_unique<TempFile>(directory_, memorypolicy::tempbuffer(keep_));
      writer_.emplace(*file_);
    }
    for (std::size_t r = 0; r < rows.count(); ++r) writer_->put(place_ + r, 0, rows.cells(r, 0, width));
  }
  place_ += count;
  rows.clear(width);
}

std::vector<Segment> OverflowSink::finish() {
  if (!overflow_.empty()) endtable();
  if (file_) file_->release();
  return overflow_;
}

}  // namespace natjoin
