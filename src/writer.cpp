#include "writer.h"

#include <vector>

namespace natjoin {

namespace {

// Inserts one blank before the first occurrence of keyword, if any.
void spacebefore(std::string& text, std::string_view keyword) {
  const std::size_t at = text.find(keyword);
  if (at != std::string::npos) text.insert(at, 1, ' ');
}

}  // namespace

void echoquery(OutFile& out, std::string_view queryline) {
  out.put(queryline);
  out.put("\n\n");
}

void echoline(OutFile& out, std::string_view line) {
  out.put(line);
  out.put('\n');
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

  struct Source {
    const Rows* rows;
    std::size_t slot;
    std::size_t col;
  };
  std::vector<Source> sources;
  for (const Column& c : result.cols) sources.push_back({&store.tables[result.operands[c.slot]].rows, c.slot, c.col});
  std::vector<const Rows*> operands;
  for (const std::int64_t t : result.operands) operands.push_back(&store.tables[static_cast<std::size_t>(t)].rows);
  const std::size_t width = result.width();
  const std::size_t count = result.count();
  // Rows of a join result sit anywhere in their tables: ask for the value
  // offsets of a row well before it is written, and for its bytes a little
  // later, so that the loop does not wait on memory for each value.
  constexpr std::size_t lookahead = 16;
  const auto firstcell = [&](std::size_t r, std::size_t o) { return result.rowids[r * width + o] * operands[o]->width; };
  for (std::size_t r = 0; r < count && !out.failed; ++r) {
    if (r + lookahead < count)
      for (std::size_t o = 0; o < width; ++o) __builtin_prefetch(operands[o]->ends.data() + firstcell(r + lookahead, o));
    if (r + lookahead / 2 < count)
      for (std::size_t o = 0; o < width; ++o)
        __builtin_prefetch(operands[o]->pool.data() + operands[o]->end(firstcell(r + lookahead / 2, o)));
    const std::uint32_t* tuple = result.rowids.data() + r * width;
    for (std::size_t a = 0; a < sources.size(); ++a) {
      if (a > 0) out.put(',');
      out.put(sources[a].rows->value(tuple[sources[a].slot], sources[a].col));
    }
    out.put('\n');
  }
  out.put('\n');
}

}  // namespace natjoin
