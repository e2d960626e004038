// The output file: the echo of the input, and the result relation written
// row by row from its row numbers.
#include "io/writer.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

#include "io/linereader.h"

namespace natjoin {

namespace {

// Rows of at most this many bytes stay in the processor's caches while a
// result is written (its second-level cache holds 1 MB or more), so asking
// for them ahead costs more than it saves.
constexpr std::size_t nearbytes = std::size_t{256} << 10;

// Inserts one blank before the first place keyword stands, if any.
void spacebefore(std::string& text, std::string_view keyword) {
  const std::size_t at = text.find(keyword);
  if (at != std::string::npos) text.insert(at, 1, ' ');
}

}  // namespace

bool Echo::feed(std::string_view bytes) {
  if (bytes.empty()) {  // the end: a line left open gets its line end
    if (held_) out_->put('\r');
    if (line_ == 1) {  // a first line without a line feed keeps its every byte
      out_->put(query_);
      out_->put("\n\n");
    } else if (held_ || last_ != '\n') {
      out_->put('\n');
    }
    held_ = false;
    return !out_->failed();
  }
  while (line_ < firsttableline) {
    const std::size_t feed = bytes.find('\n');
    if (line_ == 1) query_.append(bytes.substr(0, feed));
    if (feed == std::string_view::npos) return !out_->failed();
    if (line_ == 1) {
      out_->put(withoutreturn(query_));
      out_->put("\n\n");
    }
    ++line_;
    bytes.remove_prefix(feed + 1);
    if (bytes.empty()) return !out_->failed();
  }
  // Every byte goes out but a carriage return right before a line feed;
  // one that ends a piece waits for the next.
  if (held_ && bytes.front() != '\n') out_->put('\r');
  held_ = false;
  std::size_t from = 0;
  for (std::size_t at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1)) {
    if (at + 1 == bytes.size()) {
      held_ = true;
    } else if (bytes[at + 1] != '\n') {
      continue;
    }
    out_->put(bytes.substr(from, at - from));
    from = at + 1;
  }
  out_->put(bytes.substr(from));
  last_ = bytes.back();
  return !out_->failed();
}

std::string displaytext(std::string_view declaration) {
  const std::size_t first = declaration.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const std::string_view trimmed = declaration.substr(first, declaration.find_last_not_of(' ') - first + 1);
  std::string text;
  const std::size_t blank = trimmed.find(' ');
  if (blank == std::string_view::npos) {
    text = trimmed;
    spacebefore(text, "int");
    spacebefore(text, "char");
    return text;
  }
  text = trimmed.substr(0, blank);
  text += ' ';
  for (const char c : trimmed.substr(blank))
    if (c != ' ') text += c;
  return text;
}

std::string headline(const std::vector<std::string_view>& declarations) {
  std::string line = "\nresult(";
  for (std::size_t a = 0; a < declarations.size(); ++a) {
    if (a > 0) line += ", ";
    line += displaytext(declarations[a]);
  }
  return line += ")\n";
}

void ResultWriter::begin(const Relation& shape) {
  std::vector<std::string_view> declarations;
  for (std::size_t a = 0; a < shape.cols.size(); ++a) declarations.push_back(shape.attribute(store_, a).declaration);
  head_ = headline(declarations);
  spans_.clear();
  for (const Span& span : spans(shape, store_)) spans_.push_back({span, span.rows->bytes() > nearbytes});
}

void ResultWriter::head(const std::vector<Attribute>& attrs) {
  std::vector<std::string_view> declarations;
  for (const Attribute& a : attrs) declarations.push_back(a.declaration);
  head_ = headline(declarations);
}

void ResultWriter::start() {
  out_.put(head_);
  started_ = true;
}

bool ResultWriter::write(const Relation& rows) {
  assert(!rows.stored);
  if (!started_) start();
  // Locals, not members, in the loop: the bytes it writes could alias any
  // member as far as the compiler knows, which would load each again per row.
  OutFile& out = out_;
  const std::span<const Far> spans(spans_);
  const std::size_t width = rows.width();
  const std::size_t count = rows.count();
  const std::uint32_t* const rowids = rows.rowids.data();
  // Rows of a join result sit anywhere in their tables: ask for a row's value
  // offsets well before it is written, and for its bytes a little later, so
  // that the loop does not wait on memory for each row.
  constexpr std::size_t lookahead = 16;
  const auto rowof = [&](std::size_t r, const Span& span) { return rowids[r * width + span.operand]; };
  for (std::size_t r = 0; r < count && !out.failed(); ++r) {
    if (r + lookahead < count)
      for (const auto& [span, far] : spans)
        if (far) span.rows->prefetchoffset(rowof(r + lookahead, span), span.col);
    if (r + lookahead / 2 < count)
      for (const auto& [span, far] : spans) {
        if (!far) continue;
        const std::string_view text = span.rows->cells(rowof(r + lookahead / 2, span), span.col, span.count);
        const auto last = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
        for (auto line = reinterpret_cast<std::uintptr_t>(text.data()) & ~std::uintptr_t{63}; line < last; line += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(line));
      }
    const std::uint32_t* tuple = rowids + r * width;
    for (const auto& [span, far] : spans) out.put(span.cells(tuple));
    out.unput();  // the comma after the last value
    out.put('\n');
  }
  return !out.failed();
}

void ResultWriter::all(const Relation& result) {
  begin(result);
  if (!result.stored) {
    write(result);
    return;
  }
  // Stored rows get their numbers a part at a time.
  constexpr std::size_t part = std::size_t{1} << 16;
  Relation rows;
  rows.operands = result.operands;
  rows.cols = result.cols;
  for (std::size_t from = 0; from < result.count(); from += part) {
    const std::size_t n = std::min(part, result.count() - from);
    result.tuples(from, n, rows.rowids);
    if (!write(rows)) break;
  }
}

void ResultWriter::end() {
  if (!started_) start();
  out_.put('\n');
}

}  // namespace natjoin
