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
    if (held) out->put('\r');
    if (line == 1) {
      out->put(query);
      out->put("\n\n");
    } else if (held || last != '\n') {
      out->put('\n');
    }
    held = false;
    return !out->failed;
  }
  while (line < 3) {
    const std::size_t feed = bytes.find('\n');
    if (line == 1) query.append(bytes.substr(0, feed));
    if (feed == std::string_view::npos) return !out->failed;
    if (line == 1) {
      if (!query.empty() && query.back() == '\r') query.pop_back();
      out->put(query);
      out->put("\n\n");
    }
    ++line;
    bytes.remove_prefix(feed + 1);
    if (bytes.empty()) return !out->failed;
  }
  // Every byte goes out but a carriage return right before a line feed.
  if (held && bytes.front() != '\n') out->put('\r');
  held = false;
  std::size_t from = 0;
  for (std::size_t at = bytes.find('\r'); at != std::string_view::npos; at = bytes.find('\r', at + 1)) {
    if (at + 1 == bytes.size()) {
      held = true;
    } else if (bytes[at + 1] != '\n') {
      continue;
    }
    out->put(bytes.substr(from, at - from));
    from = at + 1;
  }
  out->put(bytes.substr(from));
  last = bytes.back();
  return !out->failed;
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

void writeresult(OutFile& out, const Store& store, const Relation& result) {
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
    std::size_t slot;
    std::size_t col;
    std::size_t count;
  };
  std::vector<Run> runs;
  for (const Column& c : result.cols) {
    if (!runs.empty() && runs.back().slot == c.slot && runs.back().col + runs.back().count == c.col)
      ++runs.back().count;
    else
      runs.push_back({&store.tables[result.operands[c.slot]].rows, c.slot, c.col, 1});
  }
  const std::size_t width = result.width();
  const std::size_t count = result.count();
  // Rows of a join result sit anywhere in their tables: ask for a row's value
  // offsets well before it is written, and for its bytes a little later, so
  // that the loop does not wait on memory for each row.
  constexpr std::size_t lookahead = 16;
  const auto firstcell = [&](std::size_t r, const Run& run) { return result.rowids[r * width + run.slot] * run.rows->width + run.col; };
  for (std::size_t r = 0; r < count && !out.failed; ++r) {
    if (r + lookahead < count)
      for (const Run& run : runs) __builtin_prefetch(run.rows->ends.data() + firstcell(r + lookahead, run));
    if (r + lookahead / 2 < count)
      for (const Run& run : runs) {
        const std::size_t cell = firstcell(r + lookahead / 2, run);
        const auto first = reinterpret_cast<std::uintptr_t>(run.rows->pool.data() + run.rows->end(cell));
        const auto last = reinterpret_cast<std::uintptr_t>(run.rows->pool.data() + run.rows->end(cell + run.count));
        for (std::uintptr_t line = first & ~std::uintptr_t{63}; line < last; line += 64)
          __builtin_prefetch(reinterpret_cast<const char*>(line));
      }
    const std::uint32_t* tuple = result.rowids.data() + r * width;
    for (const Run& run : runs) out.put(run.rows->cells(tuple[run.slot], run.col, run.count));
    out.unput();  // the comma after the last value
    out.put('\n');
  }
  out.put('\n');
}

}  // namespace natjoin
