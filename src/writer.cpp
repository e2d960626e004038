// The output file: the echo of the input, and the result relation written
// row by row from its row numbers.
#include "writer.h"

#include <cstdint>
#include <vector>

namespace natjoin {

namespace {

// Inserts one blank before the first occurrence of keyword, if any.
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

void writeresult(OutFile& out, const Store& store, const Relation& result, Meter* meter) {
  out.put("\nresult(");
  for (std::size_t a = 0; a < result.cols.size(); ++a) {
    if (a > 0) out.put(", ");
    out.put(displaytext(result.attribute(store, a).declaration));
  }
  out.put(")\n");

  // A row is written as runs of consecutive values of one operand, each run
  // copied whole with the commas the pool keeps between its values.
  struct Run {
    const Rows* rows;
    std::size_t operand;
    std::size_t col;
    std::size_t count;
  };
  std::vector<Run> runs;
  for (const Column& c : result.cols) {
    if (!runs.empty() && runs.back().operand == c.operand && runs.back().col + runs.back().count == c.col)
      ++runs.back().count;
    else
      runs.push_back({&result.rowsof(store, c.operand), c.operand, c.col, 1});
  }
  const std::size_t width = result.width();
  const std::size_t count = result.count();
  // Rows of a join result sit anywhere in their tables: ask for a row's value
  // offsets well before it is written, and for its bytes a little later, so
  // that the loop does not wait on memory for each row.
  constexpr std::size_t lookahead = 16;
  const auto rowof = [&](std::size_t r, const Run& run) { return result.rowids[r * width + run.operand]; };
  for (std::size_t r = 0; r < count && !out.failed(); ++r) {
    if (r + lookahead < count)
      for (const Run& run : runs) run.rows->prefetchoffset(rowof(r + lookahead, run), run.col);
    if (r + lookahead / 2 < count)
      for (const Run& run : runs) {
        const std::string_view text = run.rows->cells(rowof(r + lookahead / 2, run), run.col, run.count);
        const auto last = reinterpret_cast<std::uintptr_t>(text.data() + text.size());
        for (auto line = reinterpret_cast<std::uintptr_t>(text.data()) & ~std::uintptr_t{63}; line < last; line += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(line));
      }
    const std::uint32_t* tuple = result.rowids.data() + r * width;
    for (const Run& run : runs) out.put(run.rows->cells(tuple[run.operand], run.col, run.count));
    out.unput();  // the comma after the last value
    out.put('\n');
    if (meter && r % 4096 == 4095) meter->add(4096);
  }
  out.put('\n');
}

}  // namespace natjoin
