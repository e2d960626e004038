// The row adapters: tuples to texts, texts to a held store and to files.
#include "steps/rowforms.h"

#include <cstring>
#include <utility>

#include "base/memorypolicy.h"

namespace natjoin {

namespace {

// Sets `pieces` to the cells of a relation's row, whose tuple is `tuple`,
// span by span.
void piecesof(std::vector<std::string_view>& pieces, const std::vector<Span>& spans, const std::uint32_t* tuple) {
  pieces.resize(spans.size());
  for (std::size_t s = 0; s < spans.size(); ++s) pieces[s] = spans[s].cells(tuple);
}

// Hands the rows a step on a held pair makes to a RowOut, each with the
// places its left and right rows had before they were held.
class PairSink final : public RowSink {
 public:
  // Both place vectors are indexed by row number in the held tables. With lplaces {4, 9}, a tuple
  // {1, 0} goes out with rank 9 and the place of right row 0.
  PairSink(const Store& store, const std::vector<std::uint64_t>& lplaces, const std::vector<std::uint64_t>& rplaces,
           RowOut& out)
      : store_(store), lplaces_(lplaces), rplaces_(rplaces), out_(out) {}

  void begin(const Relation& shape) override { spans_ = spans(shape, store_); }
  bool take(Relation& rows) override {
    const std::size_t width = rows.width();
    for (std::size_t r = 0; r < rows.count(); ++r) {
      const std::uint32_t* const tuple = rows.rowids.data() + r * width;
      piecesof(pieces_, spans_, tuple);
      // A tuple of one row number has no right row, so its position is given as 0.
      out_.row(lplaces_[tuple[0]], width > 1 ? rplaces_[tuple[1]] : 0, pieces_);
    }
    return true;
  }

 private:
  const Store& store_;
  const std::vector<std::uint64_t>& lplaces_;
  const std::vector<std::uint64_t>& rplaces_;
  RowOut& out_;
  std::vector<Span> spans_;
  std::vector<std::string_view> pieces_;  // the row being handed on
};

}  // namespace

// The length is summed first because the appender takes it up front. The pieces are then copied
// end to end, and only the commas mark where values stop, so a piece may hold several values. For
// pieces "a," and "bc," the length is 5, the values end at offsets 2 and 5, and finish gets 2
// values.
void addcells(Rows& rows, Cells cells) {
  std::size_t length = 0;
  for (const std::string_view piece : cells) length += piece.size();
  RowAppender row(rows, length);
  char* const first = row.first();
  char* at = first;
  for (const std::string_view piece : cells) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  std::size_t values = 0;
  for (std::size_t i = 0; i < length; ++i)
    if (first[i] == ',') row.endvalue(values++, first + i + 1);
  row.finish(values, first + length);
}

std::vector<Attribute> attrsof(const Relation& shape, const Store& store) {
  std::vector<Attribute> attrs;
  for (std::size_t a = 0; a < shape.cols.size(); ++a) attrs.push_back(shape.attribute(store, a));
  return attrs;
}

// Clears the table and the places before reading, so both can be reused from pair to pair. Each
// row adds one entry to each, which keeps places[r] the place of row r, as joinpair needs.
void hold(const Source& source, const std::vector<Attribute>& attrs, std::size_t buffer, Table& table,
          std::vector<std::uint64_t>& places) {
  table.attrs = attrs;
  table.rows.clear(attrs.size());
  places.clear();
  eachrow(source, buffer, [&](std::uint64_t place, std::string_view cells) {
    addcells(table.rows, Cells(&cells, 1));
    places.push_back(place);
  });
}

void joinpair(const Store& held, Join& join, const std::vector<std::uint64_t>& lplaces,
              const std::vector<std::uint64_t>& rplaces, bool distinct, const Tuning& tuning, RowOut& out) {
  // A side without rows makes no result, so `out` gets no call and `join` is left as it was.
  if (lplaces.empty() || rplaces.empty()) return;
  join.joinorder = {0, 1};
  startresult(held, join);
  join.result.distinct = distinct;
  PairSink sink(held, lplaces, rplaces, out);
  joinstep(held, join, 1, tuning, &sink);
}

void handrows(const Relation& rows, const std::vector<Span>& spans, RowOut& out) {
  std::vector<std::string_view> pieces;
  const std::size_t width = rows.width();
  for (std::size_t r = 0; r < rows.count(); ++r) {
    piecesof(pieces, spans, rows.rowids.data() + r * width);
    out.row(0, 0, pieces);
  }
}

FileOut::FileOut(const TempDirectory& directory, std::size_t buffer)
    : file_(std::make_unique<TempFile>(directory, buffer)), writer_(*file_) {}

// The writer is finished before the file is released. The width is taken from `attrs` before they
// are moved away, and the file moves into the operand so that it lives as long as the source that
// reads it.
Operand FileOut::finish(std::vector<Attribute> attrs) {
  Source source{nullptr, {writer_.finish()}};
  source.width = attrs.size();
  file_->release();
  return Operand{std::move(attrs), std::move(source), std::move(file_), true};
}

void KeptRows::begin(const Relation& shape) {
  kept_.operands = shape.operands;
  kept_.cols = shape.cols;
  spans_ = spans(shape, store_);
}

// Once to_ is set, each later batch goes straight there and fits_ is not asked again.
bool KeptRows::take(Relation& rows) {
  if (to_) {
    handrows(rows, spans_, *to_);
    return true;
  }
  // Kept and new tuples count together: 3000 row numbers held and 1500 arriving make 4500 * 4 =
  // 18000 bytes.
  const std::uint64_t bytes = (kept_.rowids.size() + rows.rowids.size()) * sizeof(std::uint32_t);
  if (fits_(memorypolicy::growncost(bytes))) {
    if (kept_.rowids.empty())
      kept_.rowids = std::move(rows.rowids);  // most steps make one batch
    else
      kept_.rowids.append(rows.rowids.data(), rows.rowids.size());
    return true;
  }
  // kept_ still has the shape copied by begin(), which gives the attributes. Its rows go out
  // before the new batch to keep the order, and their memory is given back before that batch is
  // handed on.
  to_ = &overflow_(attrsof(kept_, store_));
  handrows(kept_, spans_, *to_);
  kept_.rowids = Flat<std::uint32_t>{};
  handrows(rows, spans_, *to_);
  return true;
}

// A step that made no rows gives an empty list, not nullopt, which means the rows went to the
// overflow. The tuples are moved out, so ask once, after the last batch.
std::optional<Flat<std::uint32_t>> KeptRows::tuples() {
  if (to_) return std::nullopt;
  return std::move(kept_.rowids);
}

}  // namespace natjoin
