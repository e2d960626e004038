// The Dask script: the program of src/sql/query.py, with the plan of an
// export written into it as Python data.
#include "sql/daskscript.h"

#include <cassert>
#include <cstdint>

namespace natjoin {

namespace {

// The program every script runs, src/sql/query.py as it stands in the
// sources, with a plan that joins nothing between its lines "# plan begins"
// and "# plan ends".
constexpr std::string_view program =
#include "sql/query.py.inc"
    ;

// Both markers include their line end, so what is put in after the first starts on a line of its
// own.
constexpr std::string_view planbegins = "# plan begins\n";
constexpr std::string_view planends = "# plan ends\n";

}  // namespace

std::string pythonstring(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    // The cast matters where char is signed: a byte such as 0xc3 would be negative there, and
    // would index before the start of `hex` below.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      literal.append(1, '\\').append(1, c);
    } else if (byte >= 0x20 && byte < 0x7f) {
      literal += c;
    } else {
      constexpr char hex[] = "0123456789abcdef";
      // Two digits are written even for small bytes, a line feed as \x0a: Python's \x takes
      // exactly two, so a digit that follows in the text stays apart.
      literal.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 15]);
    }
  }
  return literal + "\"";
}

std::string daskscript(const Plan& plan) {
  const std::size_t begins = program.find(planbegins);
  const std::size_t ends = program.find(planends);
  assert(begins != std::string_view::npos && ends != std::string_view::npos && begins < ends);
  // The head ends with the first marker and the tail appended at the end starts with the second,
  // so both stay in the script and only the plan that stood between them is replaced.
  std::string script(program.substr(0, begins + planbegins.size()));
  script +=
      "# Each table's file, rows, fields (after \"pos\") and parts (1: not split).\n"
      "TABLES = [\n";
  // The column "pos" is left out of the count, so a file of pos and two fields is written with 2;
  // `columns` must not be empty, or the subtraction wraps.
  for (const Plan::File& file : plan.files)
    script += "    (" + pythonstring(file.csv) + ", " + std::to_string(file.rows) + ", " +
              std::to_string(file.columns.size() - 1) + ", " + std::to_string(file.parts) + "),\n";
  script +=
      "]\n"
      "# The tables the query names, in its order, by their place in TABLES: the\n"
      "# first is joined with the second, their result with the third, and so on.\n"
      "INSTANCES = [";
  for (std::size_t k = 0; k < plan.instances.size(); ++k) script += (k ? ", " : "") + std::to_string(plan.instances[k]);
  script +=
      "]\n"
      "# Per named table, the fields it adds to the result's line.\n"
      "LINE = [";
  // Instances count from 1 here. A table that adds nothing still gets its [], which keeps the
  // places aligned: columns (instance 1, field 0), (1, 2) and (2, 1) give [[0, 2], [1]].
  for (std::size_t k = 1; k <= plan.instances.size(); ++k) {
    script += k > 1 ? ", [" : "[";
    bool first = true;
    for (const Plan::Column& c : plan.line)
      if (c.instance == k) {
        script += (first ? "" : ", ") + std::to_string(c.field);
        first = false;
      }
    script += "]";
  }
  script +=
      "]\n"
      "# Per named table, what its step compares: pairs of a column of the result so\n"
      "# far, (named table, field), and a field of the step's table.\n"
      "COMPARE = [";
  // `conditions` needs an entry for every instance, an empty one where nothing is compared. The
  // left instance is lowered by one to count from 0: if table 2 alone has a condition, its field 0
  // against field 2 of instance 1, this gives [[], [((0, 2), 0)]].
  for (std::size_t k = 1; k <= plan.instances.size(); ++k) {
    script += k > 1 ? ", [" : "[";
    const std::vector<Plan::Condition>& conditions = plan.conditions[k - 1];
    for (std::size_t i = 0; i < conditions.size(); ++i)
      script += (i ? ", ((" : "((") + std::to_string(conditions[i].left.instance - 1) + ", " +
                std::to_string(conditions[i].left.field) + "), " + std::to_string(conditions[i].right) + ")";
    script += "]";
  }
  return script.append("]\n").append(program.substr(ends));
}

}  // namespace natjoin
