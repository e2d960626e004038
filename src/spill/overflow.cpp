// The overflow sink: rows appended to the store's table while they fit,
// written as records once they do not.
#include "spill/overflow.h"

#include <algorithm>
#include <utility>

#include "base/budget.h"

namespace natjoin {

namespace {

// Rows handed over at once, at most: a batch is held twice while it is
// appended.
constexpr std::size_t maxbatch = std::size_t{1} << 15;

// Whether the budget has room for `more` rows after `rows`, which grow by
// an eighth at a time, with some to spare.
bool fits(const Rows& rows, const Rows& more) {
  const std::uint64_t need = more.bytes() + rows.bytes() / 8 + (std::uint64_t{8} << 20);
  return budget::room() > need;
}

}  // namespace

OverflowSink::OverflowSink(Store& store, std::uint64_t keep, std::string directory, std::size_t batch)
    : TableSink(std::clamp<std::size_t>(batch, 1, maxbatch)),
      store_(store),
      keep_(keep),
      directory_(std::move(directory)) {}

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
  if (!spilling_ && held_ + rows.bytes() <= keep_ && fits(table.rows, rows)) {
    held_ += rows.bytes();
    if (table.rows.count() == 0)
      std::swap(table.rows, rows);
    else
      table.rows.append(rows);
  } else {
    spilling_ = true;
    if (!file_) {
      file_ = std::make_unique<TempFile>(directory_, std::size_t{1} << 20);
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
