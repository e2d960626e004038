// The failure messages and warning texts, in the tool's unaccented Hungarian.
#include "messages.h"

#include <array>

namespace natjoin {

namespace {

// Finds a failure status's text in a fixed table, words the warnings about input lines, and writes
// both to a stream. report() sends the warnings first and the message last, all through say().
struct Message {
  Status status;
  std::string_view text;
};

constexpr std::array messages{
    Message{Status::fewarguments, "Keves parameter!\n"},
    Message{Status::inputopen, "Input file megnyitasa sikertelen!\n"},
    Message{Status::outputopen, "Output file megnyitasa sikertelen!\n"},
    Message{Status::inputappend, "Input file megnyitasa sikertelen!\n"},
    Message{Status::notable, "Nincs a lekerdezesben megnevezett tabla!\n"},
    Message{Status::samefile, "Az input es az output file ugyanaz!\n"},
    Message{Status::outputwrite, "Output file irasa sikertelen!\n"},
    Message{Status::inputread, "Input file olvasasa sikertelen!\n"},
    Message{Status::nomemory, "Nincs eleg memoria!\n"},
};

}  // namespace

std::string_view message(Status status) {
  for (const Message& m : messages)
    if (m.status == status) return m.text;
  // A status without an entry gives an empty view, for which say() writes nothing.
  return {};
}

std::string warningtext(const LineWarning& w) {
  // Any warning but orphanrow gets the text about surplus values, so a new kind needs its own case
  // here.
  return "Figyelmeztetes: " + std::to_string(w.line) +
         (w.warning == Warning::orphanrow ? ". sor: adatsor tabla nelkul, nem tarolodik!\n"
                                          : ". sor: tobb ertek, mint attributum; a felesleg elhagyva!\n");
}

void say(std::string_view text, std::FILE* stream) {
  // The length is passed because a string_view need not end in a null byte.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

void report(const std::vector<LineWarning>& warnings, std::string_view message) {
  for (const LineWarning& w : warnings) say(warningtext(w));
  say(message);
}

}  // namespace natjoin
