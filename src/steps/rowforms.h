// The forms a step's rows take between its phases, and the adapters between
// them. A step joined in memory makes tuples (row numbers into held
// tables); rows on their way through files are texts of values, each
// followed by a comma, with a place in their order (RowOut); a held pair of
// parts is a store of its own, whose rows remember the places they came
// from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/flat.h"
#include "base/tuning.h"
#include "engine/join.h"
#include "engine/relation.h"
#include "engine/store.h"
#include "io/writer.h"
#include "spill/merge.h"
#include "spill/source.h"
#include "spill/tempfile.h"

namespace natjoin {

// A step's left operand once it is not held as tuples: the rows it reads,
// in their order, and the file they lie in where the loop made it.
struct Operand {
  std::vector<Attribute> attrs;
  Source source;
  std::unique_ptr<TempFile> file;  // none: the rows are a table's
  bool distinct = false;           // no two rows are equal
};

// The attributes of a relation's columns.
std::vector<Attribute> attrsof(const Relation& shape, const Store& store);

// Appends a row from its cells, which hold `rows.width()` values.
void addcells(Rows& rows, Cells cells);

// Makes `table` hold the rows of `source`, read through buffers of
// `buffer` bytes, and `places` their places.
void hold(const Source& source, const std::vector<Attribute>& attrs, std::size_t buffer, Table& table,
          std::vector<std::uint64_t>& places);

// Joins the two tables of `held`, left then right, whose rows had the
// places `lplaces` and `rplaces`, as the engine's step does, in `join`'s
// working space; hands each row on as text with its places: its left row's
// as its rank, its right row's as its position. `distinct`: the left rows
// repeat none of each other.
void joinpair(const Store& held, Join& join, const std::vector<std::uint64_t>& lplaces,
              const std::vector<std::uint64_t>& rplaces, bool distinct, const Tuning& tuning, RowOut& out);

// Hands the rows of `rows`, whose spans are `spans`, to `out` as texts, in
// order (their places are not asked for).
void handrows(const Relation& rows, const std::vector<Span>& spans, RowOut& out);

// A step's rows as records of a file of their own, ranked in the order they
// come: the next step's left operand. Requires the rows to be distinct.
class FileOut final : public RowOut {
 public:
  FileOut(const TempDirectory& directory, std::size_t buffer);
  void row(std::uint64_t, std::uint64_t, Cells cells) override { writer_.put(rank_++, 0, cells); }
  // The rows written, with attributes `attrs`, as an operand that owns the
  // file.
  Operand finish(std::vector<Attribute> attrs);

 private:
  std::unique_ptr<TempFile> file_;
  RecordWriter writer_;
  std::uint64_t rank_ = 0;
};

// The last step's rows, to the result.
class FinalOut final : public RowOut {
 public:
  explicit FinalOut(ResultWriter& writer) : writer_(writer) {}
  void row(std::uint64_t, std::uint64_t, Cells cells) override { writer_.row(cells); }

 private:
  ResultWriter& writer_;
};

// The rows of a step joined on row numbers, which the next step reads:
// kept as tuples while `fits` says the bytes they take may be held; from
// then on handed, the kept ones first, as texts in their order to what
// `overflow` gives when it is first called with their attributes.
class KeptRows final : public RowSink {
 public:
  KeptRows(const Store& store, std::function<bool(std::uint64_t)> fits,
           std::function<RowOut&(std::vector<Attribute>)> overflow)
      : store_(store), fits_(std::move(fits)), overflow_(std::move(overflow)) {}

  void begin(const Relation& shape) override;
  bool take(Relation& rows) override;
  // Their tuples, when all are held; else none.
  std::optional<Flat<std::uint32_t>> tuples();

 private:
  const Store& store_;
  std::function<bool(std::uint64_t)> fits_;
  std::function<RowOut&(std::vector<Attribute>)> overflow_;
  Relation kept_;  // the rows while they are held, and their shape
  std::vector<Span> spans_;
  RowOut* to_ = nullptr;  // where they go once they are not held
};

}  // namespace natjoin
