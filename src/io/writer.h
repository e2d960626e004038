// The output file: the echo of the input while it is read, then the result
// relation. Writes go to an OutFile, which records any failure for the
// driver to report.
//
// Layout: the query line and an empty line; every input line from the third
// on, each with a line end; an empty line; "result(" with the attributes'
// display texts separated by ", " and ")"; one line per row, its values
// separated by ","; a final empty line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/relation.h"
#include "engine/store.h"
#include "io/outfile.h"

namespace natjoin {

// The echo of the input, made from its bytes as they are read, in pieces of
// any size: the first line and an empty line, then every line from the
// third on with a line end. Lines end as the line reader ends them (see
// withoutreturn()). One thread feeds it.
class Echo {
 public:
  explicit Echo(OutFile& out) : out_(&out) {}
  // Echoes the next piece of the input; an empty piece marks its end.
  // Returns false once writing has failed.
  bool feed(std::string_view bytes);

 private:
  OutFile* out_;
  std::uint64_t line_ = 1;  // the input line the next byte belongs to; firsttableline for any after the second
  std::string query_;       // the first line, as far as it has come
  bool held_ = false;       // a carriage return ended the last piece and is not written yet
  char last_ = '\n';        // the last byte written after the second line, or a line feed
};

// Everything after the echo, written as the result's rows come: an empty
// line and the head line, the rows, and a final empty line at end(). Rows
// come either as a relation's tuples (begin(), then take()) or as texts of
// values each followed by a comma, as a Rows pool keeps them (head(), then
// row()). The head line is written with the first row or at end(), so that
// until then nothing is written.
class ResultWriter final : public RowSink {
 public:
  ResultWriter(OutFile& out, const Store& store) : out_(out), store_(store) {}

  void begin(const Relation& shape) override;
  bool take(Relation& rows) override { return write(rows); }
  // begin() and take() for every row of `result`, stored rows too.
  void all(const Relation& result);

  // The result's attributes, for rows given as texts.
  void head(const std::vector<Attribute>& attrs);
  // Writes a row of values each followed by a comma, in consecutive
  // pieces.
  void row(std::span<const std::string_view> cells) {
    if (!started_) start();
    for (const std::string_view piece : cells) out_.put(piece);
    out_.unput();  // the comma after the last value
    out_.put('\n');
  }

  void end();

 private:
  // A span whose rows outgrow the processor's caches is worth asking for
  // ahead.
  struct Far {
    Span span;
    bool far;
  };

  void start();
  bool write(const Relation& rows);

  OutFile& out_;
  const Store& store_;
  std::vector<Far> spans_;  // a row of the result, span by span
  std::string head_;        // the head line, until it is written
  bool started_ = false;    // the head line is written
};

// The empty line and the head line before the result's rows, for
// attributes declared as `declarations`.
std::string headline(const std::vector<std::string_view>& declarations);

// How the head line shows an attribute declared as `declaration`: without
// leading and trailing blanks, its first run of inner blanks made one blank
// and its other blanks removed. A declaration without an inner blank gets one
// blank before its first "int" and then one before the first "char".
std::string displaytext(std::string_view declaration);

}  // namespace natjoin
