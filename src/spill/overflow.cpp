// The overflow sink: rows appended to the store's table while they fit,
// written as records once they do not.
#include "spill/overflow.h"

#include <cassert>
#include <utility>

#include "base/budget.h"
#include "base/memorypolicy.h"

namespace natjoin {

OverflowSink::OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory, std::size_t batch)
    : OverflowSink(store, keep, directory, memorypolicy::readplan(keep, batch)) {}

// `held_` starts at this sink's own counter; only a sink made by another() is pointed elsewhere.
OverflowSink::OverflowSink(Store& store, std::uint64_t keep, const TempDirectory& directory,
                           const memorypolicy::ReadPlan& plan)
    : TableSink(plan.batchrows, plan.batchbytes),
      store_(store),
      keep_(keep),
      directory_(directory),
      filebuffer_(plan.filebuffer),
      held_(&heldhere_) {}

OverflowSink::OverflowSink(Store& store, OverflowSink& first)
    : OverflowSink(store, first.keep_, first.directory_, first.batch()) {
  // Copying the pointer rather than its target keeps one count however the sinks are chained, so
  // the first sink must outlive the others.
  held_ = first.held_;
}

std::unique_ptr<TableSink> OverflowSink::another(Store& store) {
  return std::unique_ptr<TableSink>(new OverflowSink(store, *this));
}

void OverflowSink::adopt(TableSink& other) {
  auto& sink = dynamic_cast<OverflowSink&>(other);
  assert(sink.held_ == held_);
  // Must come before the append below, since endtable() writes the open table's segment to
  // overflow_.back().
  if (!overflow_.empty()) endtable();  // this sink's last table is complete
  const std::vector<Segment> segments = sink.finish();
  overflow_.insert(overflow_.end(), segments.begin(), segments.end());
  // Segments point to their TempFile; moving the unique_ptr leaves that address unchanged.
  if (sink.file_) adopted_.push_back(std::move(sink.file_));
  for (std::unique_ptr<TempFile>& file : sink.adopted_) adopted_.push_back(std::move(file));
}

bool OverflowSink::keeps(std::uint64_t bytes) {
  std::uint64_t held = held_->load(std::memory_order_relaxed);
  // A failed exchange reloads `held`, so the fit is tested again against what other sinks have
  // added. With `keep_` 100 and 90 held, 20 more is refused and the count stays 90.
  do {
    if (held + bytes > keep_) return false;
  } while (!held_->compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

void OverflowSink::endtable() {
  // Replaces the empty segment open() put there; a table that never spilled keeps it, with no
  // rows.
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
  // Taken before the swap below, which leaves `rows` with the table's old, empty contents.
  const std::size_t count = rows.count();
  // keeps() comes last because it counts the bytes as held. Once a table spills, later batches
  // follow even if they would fit, so its held rows stay a prefix.
  if (!spilling_ && memorypolicy::batchfits(table.rows.bytes(), rows.bytes(), budget::room()) && keeps(rows.bytes())) {
    if (table.rows.count() == 0)
      std::swap(table.rows, rows);
    else
      table.rows.append(rows);
  } else {
    spilling_ = true;
    if (!file_) {
      file_ = std::make_unique<TempFile>(directory_, filebuffer_);
      writer_.emplace(*file_);
    }
    // Ranks carry on from the held rows: after 100 held, the first record has rank 100.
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
