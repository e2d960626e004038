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
  const std::size_t width = result.width();
  const std::size_t count = result.count();
  for (std::size_t r = 0; r < count && !out.failed; ++r) {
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
