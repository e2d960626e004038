// The console traces: the three switches and the formats they write.
#include "engine/trace.h"

#include <string>

namespace natjoin {

// Writes trace text to standard output, every piece passing through traceout(). No function here
// tests a switch, so whether a trace appears is up to the caller. dumptables() walks the whole
// store, with Hungarian labels.
bool debug_mode = false;
bool debug_mode0 = false;
bool debug_mode2 = false;

// The length is passed along, so the text needs no terminating zero and may hold zero bytes.
void traceout(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

void tracequery(std::string_view queryline) {
  traceout(queryline);
  traceout("\n\n");
}

void traceline(std::string_view line) {
  traceout(line);
  traceout("\n");
}

void debug_a(std::size_t count, std::span<const std::string_view> texts) {
  // The shorter bound wins: a count of 5 with 3 texts writes 3.
  for (std::size_t i = 0; i < count && i < texts.size(); ++i) {
    traceout(texts[i]);
    traceout(" ");
    std::fflush(stdout);
  }
}

void dumptables(const Store& store) {
  traceout("-----------------------\nTablak tartalma(");
  traceout(std::to_string(store.lasttable() + 1));
  traceout(" db) :\n-----------------------\n\n");
  for (const Table& table : store.tables) {
    traceout("neve :");
    traceout(table.name);
    traceout("\nattributumainak szama : ");
    traceout(std::to_string(table.attrs.size()));
    traceout("\nattributumai : ");
    for (std::size_t a = 0; a < table.attrs.size(); ++a) {
      traceout("'");
      traceout(table.attrs[a].text);
      // Only the last name goes without a comma: 'a', 'b'.
      traceout(a + 1 < table.attrs.size() ? "', " : "'");
    }
    traceout("\nA tabla tartalma :\n");
    for (std::size_t r = 0; r < table.rows.count(); ++r) {
      traceout("|");
      // Columns are bounded by the attribute count, which must not exceed the rows' width.
      for (std::size_t c = 0; c < table.attrs.size(); ++c) {
        traceout(" ");
        traceout(table.rows.value(r, c));
        traceout(" |");
      }
      traceout("\n");
    }
    traceout("\n\n");
  }
  traceout("-----------------------\n");
  std::fflush(stdout);
}

}  // namespace natjoin
