// The texts of both programs, in the tool's unaccented Hungarian.
#include "cli/messages.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/memorypolicy.h"

#ifndef NATJOIN_VERSION
// Has to be a string literal, here and when the build defines it: versiontext() joins it to "\n"
// by writing the two side by side.
#define NATJOIN_VERSION "unknown"
#endif

namespace natjoin {

namespace {

// The text views a literal, so looking up a message allocates nothing and works when memory has
// run out.
struct Message {
  Status status;
  std::string_view text;
};

// The fixed text of a status. Some statuses get a more exact text from message(), and theirs here
// is what remains when that cannot be composed. Two statuses may share a text, as inputopen and
// inputappend do; the exit status tells them apart. ok and unfit have no entry.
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
    Message{Status::tempwrite, "Ideiglenes fajl irasa sikertelen!\n"},
    Message{Status::smalllimit, "A memoriakorlat kisebb, mint amennyivel a program futhat!\n"},
    Message{Status::warned, "Figyelmeztetes miatt nincs eredmeny (--strict)!\n"},
    Message{Status::dirnotempty, "A kimeneti konyvtar nem ures!\n"},
    Message{Status::dirwrite, "A kimeneti konyvtar nem irhato!\n"},
};

// The exit codes are written out by hand and have to follow the numbers of Status. The usage line
// at the top stands again in usagetext(), so a new option goes into both.
constexpr std::string_view natjoinhelp =
    "Hasznalat: natjoin [--strict] [--memory MERET] [--] INPUT|- OUTPUT|-\n"
    "          natjoin --help | -h | --version\n"
    "\n"
    "Az INPUT elso soraban megnevezett tablak termeszetes illesztese balrol\n"
    "jobbra, a kozos attributumokon (kozos attributum nelkul direkt szorzat),\n"
    "az ismetlodo sorok nelkul. Az OUTPUT fajlba az INPUT masolata kerul, utana\n"
    "az eredmeny. Minden futas egy sorveget fuz az INPUT vegere (ha az INPUT\n"
    "nem kozonseges fajl, peldaul cso, vagy nem irhato, ugy olvassa, mintha\n"
    "ott volna, es nem valtoztat rajta).\n"
    "\n"
    "A - mint INPUT a standard input, mint OUTPUT a standard output. A\n"
    "kapcsolok barhol allhatnak; a -- utan minden nev fajlnev. A - jellel\n"
    "kezdodo fajl: ./-nev, vagy a -- utan.\n"
    "\n"
    "  --memory MERET  legfeljebb ennyi memoriat foglal (pl. 512M, 2G; K, M, G,\n"
    "                  T: 1024 hatvanyai), ami nem fer bele, az ideiglenes\n"
    "                  fajlokba kerul; kornyezeti valtozoban: NATJOIN_MEMORY\n"
    "  --strict        barmely figyelmeztetes utan 15-os koddal all le, az\n"
    "                  illesztes elott, eredmeny nelkul\n"
    "\n"
    "Kilepesi kodok: 0 siker; 1 hibas parameterek (keves, ketto helyett tobb,\n"
    "ismeretlen kapcsolo, hibas memoriameret; egyik fajl sem valtozik); 2 az\n"
    "INPUT nem olvashato; 3 az OUTPUT nem hozhato letre; 4 az INPUT nem\n"
    "letezik, vagy sem irni, sem olvasni nem lehet (egyik fajl sem\n"
    "valtozik); 5 a lekerdezes nem nevez meg tablat; 6 az INPUT es az OUTPUT\n"
    "ugyanaz; 7 az OUTPUT irasa\n"
    "sikertelen; 8 az INPUT olvasasa sikertelen (vagy olvasas kozben\n"
    "megvaltozott); 9 egy sor nem fer a memoriaba; 13 ideiglenes fajl irasa\n"
    "sikertelen; 14 a memoriakorlat kisebb, mint amennyivel a program futhat\n"
    "(egyik fajl sem valtozik); 15 figyelmeztetes volt (--strict). Hiba vagy\n"
    "megszakitas (Ctrl-C, kill) utan az OUTPUT nem marad meg (a 2-es kod utan\n"
    "ures, az 5-os utan az INPUT masolata).\n"
    "\n"
    "A memoriakorlat a cgroup, a ulimit -v, a ulimit -d es a --memory kozul a\n"
    "legkisebb. Ami nem fer bele, az a $TMPDIR ideiglenes fajljaiba kerul (ha\n"
    "nincs megadva: /tmp, vagy /var/tmp, ha a /tmp a memoriaban van), az\n"
    "eredmeny ugyanaz; a fajloknak nincs nevuk, igy egy sem marad utana.\n"
    "Legfeljebb kb. az INPUT meretenek negyszereset foglaljak, ha az eredmeny\n"
    "nem nagyobb az INPUT-nal.\n"
    "\n"
    "Kezikonyv: man natjoin\n";

// As with natjoinhelp, the codes repeat numbers of Status and the first line repeats the one in
// usagetext(); a change to either has to be made here too.
constexpr std::string_view sqlhelp =
    "Hasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n"
    "          natjoin-sql --help | -h | --version\n"
    "\n"
    "Az INPUT-ot ugy olvassa, ahogy a natjoin, de nem valtoztat rajta. A DIR\n"
    "konyvtarba (ha nincs, letrehozza; ha nem ures, elutasitja) olvasas kozben\n"
    "CSV fajlba irja a lekerdezes minden tablajat, a vegen egy szkriptet, amely\n"
    "a DIR-ben futtatva a result.txt fajlba irja azokat a sorokat, amelyeket a\n"
    "natjoin a result(...) sora utan ir: query.sql az sqlite3-nak (ez az\n"
    "alapertelmezes), a DuckDB-nek vagy a PostgreSQL psql-jenek, query.py a\n"
    "Dask-nak (cd DIR && sqlite3 join.db < query.sql; psql -f query.sql;\n"
    "/usr/bin/python3 query.py [tcp://GEP:PORT]). A --dialect a --engine masik\n"
    "neve; --engine=NEV is jo.\n"
    "\n"
    "A - mint INPUT a standard input. A kapcsolok barhol allhatnak; a -- utan\n"
    "minden nev fajlnev. A - jellel kezdodo fajl: ./-nev, vagy a -- utan.\n"
    "\n"
    "Kilepesi kodok: 0 siker; 1 hibas parameterek; 2 az INPUT nem olvashato;\n"
    "5 a lekerdezes nem nevez meg tablat; 8 az INPUT olvasasa sikertelen;\n"
    "9 nincs eleg memoria; 10 a DIR nem ures; 11 a DIR nem konyvtar, vagy\n"
    "o vagy egy fajlja nem irhato; 12 olyasmi, amit a motor nem ad vissza\n"
    "hiven vagy nem tart (NUL bajt; a DuckDB-nek es a PostgreSQL-nek nem UTF-8\n"
    "szoveg; az sqlite3-nak es a PostgreSQL-nek tul sok oszlop, az\n"
    "sqlite3-nak tul sok tabla). Hiba utan a DIR olyan, amilyen volt.\n"
    "\n"
    "Kezikonyv: man natjoin-sql\n";

// The message of `status` from the table; what it does not hold is empty.
std::string_view tabled(Status status) {
  // A linear search; the first entry with the status wins, so a second entry for it would never be
  // shown.
  for (const Message& m : messages)
    if (m.status == status) return m.text;
  // ok and unfit end here. The empty view makes say() write nothing.
  return {};
}

// Turns the kind of misuse into one line, with the offending word as it was typed where there is
// one. Misuse::few leaves the switch for the text at the end; report() adds the usage line after
// each of them.
std::string misusetext(const Outcome& outcome) {
  switch (outcome.misuse) {
    case Misuse::few:
      break;
    case Misuse::many:
      return "Tul sok parameter!\n";
    case Misuse::option:
      return "Ismeretlen kapcsolo: " + outcome.word + "\n";
    case Misuse::dialect:
      return "Ismeretlen motor: " + outcome.word + "\n";
    case Misuse::stdoutdir:
      return "A DIR nem lehet a standard output (-)!\n";
    case Misuse::memory:
      return "Hibas memoriameret: " + outcome.word + " (pelda: 512M, 2G)\n";
    case Misuse::daskparts:
      return "Hibas NATJOIN_DASK_PARTS: " + outcome.word + " (1 es 512 kozotti szam kell)\n";
  }
  return "Keves parameter!\n";
}

// Why a temporary file failed: the system's words for it, and the
// directory, unless the process ran out of files; where the directory is in
// memory and the run's memory ran out, that.
std::string temptext(const Outcome& outcome) {
  // An errno value, kept from the moment of the failure; 0 when the system gave no reason.
  const int error = outcome.temperror;
  // EMFILE is the process's limit on open files, ENFILE the whole system's. Neither has to do with
  // the directory, so the text does not name it.
  if (error == EMFILE || error == ENFILE)
    return std::string("Ideiglenes fajl nem nyithato meg: ") + std::strerror(error) + "!\n";
  // Without a directory to name, the fixed text of the table has to do.
  if (outcome.tempdirectory.empty()) return std::string(tabled(Status::tempwrite));
  std::string text = "Ideiglenes fajl irasa sikertelen itt: " + outcome.tempdirectory;
  if (outcome.tempinmemory && error == ENOMEM)
    return text +
           " (a konyvtar a memoriaban van, es a futas memoriaja elfogyott; a TMPDIR mutasson lemezen levo "
           "konyvtarra)!\n";
  // With error 0 the text ends after the directory, since strerror(0) would describe a success.
  if (error != 0) text += std::string(": ") + std::strerror(error);
  return text + "!\n";
}

// `done` of `total` in percent, at most 100.
std::string percent(std::uint64_t done, std::uint64_t total) {
  // The comparison comes first, so a total of 0 gives 100 and is never divided by. The division
  // rounds down: 199 of 200 is 99%, and 100% appears only once all is done.
  return std::to_string(done >= total ? 100 : done * 100 / total) + "%";
}

// `done` of `total` with its percentage, as "12/40 MB (30%)"; `done` alone,
// as "12 MB", when the total is not known (an input that is not a file).
std::string share(std::uint64_t done, std::uint64_t total, std::uint64_t unit, std::string_view name) {
  // A total of 0 stands for an unknown one, which percent() would show as 100%.
  if (total == 0) return std::to_string(done / unit) + std::string(name);
  // The percentage comes from the raw numbers, not from the rounded units: 12.5 MB of 40 MB reads
  // "12/40 MB (31%)", though 12 of 40 would be 30%.
  return std::to_string(done / unit) + "/" + std::to_string(total / unit) + std::string(name) + " (" +
         percent(done, total) + ")";
}

// Appends `name` between double quotes, as a person can read it on one line:
// a control character as \xNN, and a name longer than 60 bytes cut there
// (not inside a UTF-8 character) and followed by "...".
void quote(std::string& text, std::string_view name) {
  // Counted in bytes of the name before escaping: 60 control characters pass uncut and take 240
  // characters on the line.
  constexpr std::size_t longest = 60;
  const bool cut = name.size() > longest;
  if (cut) {
    // name[end] is the first byte dropped. While it is a UTF-8 continuation byte (binary
    // 10xxxxxx), the cut would split a character, so it moves back. For a two-byte character at
    // bytes 59 and 60, end goes from 60 to 59, and the whole character is left out.
    std::size_t end = longest;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
    name = name.substr(0, end);
  }
  text += '"';
  for (const char c : name) {
    // char may be signed; without the cast each byte from 0x80 up would be negative, fall below
    // 0x20 and be escaped, which would break up accented letters.
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; 0x7f is the delete
    // character, a control character outside the low range.
    if (byte >= 0x20 && byte != 0x7f) {
      text += c;
      continue;
    }
    constexpr char hex[] = "0123456789abcdef";
    // The high four bits give the first digit and the low four the second: a tab, 0x09, becomes
    // \x09, and an escape, 0x1b, becomes \x1b and does not reach the terminal as a command.
    text.append("\\x").append(1, hex[byte >> 4]).append(1, hex[byte & 15]);
  }
  // The dots stand inside the closing quote.
  text.append(cut ? "...\"" : "\"");
}

}  // namespace

// The view is of a constant with static storage, so it stays valid for the whole run.
std::string_view helptext(Program program) { return program == Program::natjoin ? natjoinhelp : sqlhelp; }

std::string versiontext(Program program) {
  return std::string(program == Program::natjoin ? "natjoin " : "natjoin-sql ").append(NATJOIN_VERSION "\n");
}

// The first line of each help text, repeated as a literal so that report() can print it without
// allocating.
std::string_view usagetext(Program program) {
  return program == Program::natjoin
             ? "Hasznalat: natjoin [--strict] [--memory MERET] [--] INPUT|- OUTPUT|-\n"
             : "Hasznalat: natjoin-sql [--engine sqlite|duckdb|postgres|dask] [--] INPUT|- DIR\n";
}

// Picks the most exact text there is, in this order: the kind of misuse, the ready-made detail, a
// text for the special case of a status, and last the table. An outcome with status ok and no
// detail gives an empty string.
std::string message(const Outcome& outcome) {
  if (outcome.status == Status::fewarguments) return misusetext(outcome);
  // Comes before the cases below, so a detail replaces their texts too. For unfit, which the table
  // does not hold, it is the only source of a message.
  if (!outcome.detail.empty()) return outcome.detail;
  if (outcome.status == Status::outputwrite && outcome.standardoutput) return "Standard output irasa sikertelen!\n";
  if (outcome.status == Status::tempwrite) return temptext(outcome);
  // outcome.word already holds the limit in MiB, while `smallest` is in bytes; the shift by 20
  // makes whole MiB of it, as 67108864 becomes 64.
  if (outcome.status == Status::smalllimit)
    return "A memoriakorlat (" + outcome.word + " MiB) kisebb, mint amennyivel a program futhat (" +
           std::to_string(memorypolicy::smallest >> 20) + " MiB)!\n";
  if (outcome.status == Status::dirwrite && outcome.notdirectory)
    return "A kimeneti konyvtar helyen nem konyvtar all!\n";
  return std::string(tabled(outcome.status));
}

// Each case completes the line begun here with the line number. The sentence ends with a newline,
// so that several warnings can be written one after the other.
std::string warningtext(const LineWarning& w) {
  std::string text = "Figyelmeztetes: " + std::to_string(w.line);
  switch (w.warning) {
    case Warning::orphanrow:
      return text + ". sor: adatsor tabla nelkul, nem tarolodik!\n";
    case Warning::droppedvalues:
      return text + ". sor: tobb ertek, mint attributum; a felesleg elhagyva!\n";
    case Warning::commaheader:
      text += ". sor: tablafejkent olvasva, de a tabla neve (";
      quote(text, w.table);
      text += ") vesszot tartalmaz, igy lekerdezes nem nevezheti meg";
      // The first table of an input has none before it whose rows it could cut short, and the
      // clause is then left out.
      if (!w.previous.empty()) {
        text += "; ";
        quote(text, w.previous);
        text += " sorai itt megszakadnak";
      }
      return text + "!\n";
    // `previous` is not tested for being empty here: this warning is about a header right after a
    // data line of another table, so there is one to name.
    case Warning::rowheader:
      text += ". sor: tablafejkent olvasva (";
      quote(text, w.table);
      text += "), de ures sor nelkul kovet egy adatsort, es a lekerdezes nem nevezi meg; ";
      quote(text, w.previous);
      return text + " sorai itt megszakadnak!\n";
    // none has no text of its own and would come out as the secondheader sentence, so a
    // LineWarning passed here has to carry a real warning.
    case Warning::none:
    case Warning::secondheader:
      break;
  }
  return text + ". sor: tablafejnek latszik, de a masodik sort a program nem olvassa!\n";
}

// The line number is fixed: the query stands on the first line of the input.
std::string warningtext(const QueryWarning& w) {
  // Appended piece by piece: GCC 12 warns wrongly of overlaps in chains of +.
  std::string text = "Figyelmeztetes: 1. sor: ";
  if (w.kind == QueryWarning::Kind::unknownname) {
    text += "nincs ";
    quote(text, w.name);
    text += " nevu tabla, kimarad";
    // `other` is set only when a table would match with the blanks removed; then the text offers
    // it as the name probably meant.
    if (!w.other.empty()) {
      text += " (szokozok nelkul egyezne ezzel: ";
      quote(text, w.other);
      text += ")";
    }
  } else {
    text.append("illesztes ").append(std::to_string(w.step)).append("/").append(std::to_string(w.steps));
    text += " direkt szorzat, pedig mindket oldalon van ";
    // Both operands share the attribute name, so it is taken from the left declaration, up to its
    // first space: "id int" gives "id". Without a space, find() returns npos and substr() keeps
    // the whole text. The two full declarations follow in the parentheses and show how the types
    // differ.
    quote(text, std::string_view(w.name).substr(0, w.name.find(' ')));
    text += " nevu attributum, mas tipussal (";
    quote(text, w.name);
    text += ", ";
    quote(text, w.other);
    text += ")";
  }
  return text + "!\n";
}

// Empties both lists, so that a later report() of the same outcome does not print these warnings
// again. They are cleared only once the whole text is built: if memory runs out before that, the
// outcome still holds them. The order is that of report(), query warnings first.
std::string takewarnings(Outcome& outcome) {
  std::string text;
  for (const QueryWarning& w : outcome.querywarnings) text += warningtext(w);
  for (const LineWarning& w : outcome.warnings) text += warningtext(w);
  outcome.querywarnings.clear();
  outcome.warnings.clear();
  return text;
}

// The progress of a step that spills: its phase and how far it has come.
std::string spilltext(const Meter::Reading& r) {
  std::string text = std::string("natjoin: illesztes ")
                         .append(std::to_string(r.step))
                         .append("/")
                         .append(std::to_string(r.steps))
                         .append(", ");
  // While partitioning and merging, done and total measure the phase as a whole, so a percentage
  // says it all.
  if (r.phase == Meter::Phase::partitioning) return text.append("reszekre bontas ").append(percent(r.done, r.total));
  if (r.phase == Meter::Phase::merging) return text.append("osszefesules ").append(percent(r.done, r.total));
  // Every other phase is shown as joining parts, so progresstext() sends only the three spilling
  // phases here. done counts finished parts and the text names the one being worked on: 3 of 8
  // done reads "resz 4/8, 37%". The minimum keeps the end at "resz 8/8, 100%" instead of 9/8.
  return text.append("resz ")
      .append(std::to_string(std::min(r.done + 1, r.total)))
      .append("/")
      .append(std::to_string(r.total))
      .append(", ")
      .append(percent(r.done, r.total));
}

// Returns the bare text, with neither a carriage return nor a newline; placing and erasing the
// line is left to the caller.
std::string progresstext(const Meter::Reading& r) {
  switch (r.phase) {
    case Meter::Phase::reading:
      // The reading is counted in bytes and shown in units of 1 << 20; for an input of unknown
      // size share() drops the total and the percentage.
      return std::string("natjoin: olvasas ").append(share(r.done, r.total, 1 << 20, " MB"));
    case Meter::Phase::joining:
      return std::string("natjoin: illesztes ")
          .append(std::to_string(r.step))
          .append("/")
          .append(std::to_string(r.steps))
          .append(", ")
          .append(percent(r.done, r.total))
          .append(" (")
          .append(std::to_string(r.made))
          .append(" sor)");
    case Meter::Phase::partitioning:
    case Meter::Phase::joiningparts:
    case Meter::Phase::merging:
      return spilltext(r);
    // Rows are counted one by one, hence the unit of 1.
    case Meter::Phase::writing:
      return std::string("natjoin: iras ").append(share(r.done, r.total, 1, " sor"));
    case Meter::Phase::starting:
      break;
  }
  return "natjoin: inditas";
}

// ferror() stays set once a write has failed, so the result speaks for everything written to the
// stream so far, not just for this text. An empty text writes nothing but still returns that
// state.
bool say(std::string_view text, std::FILE* stream) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  return std::ferror(stream) == 0;
}

// Writes the warnings before the message, so that the reason for the end stands below them. An
// outcome with status ok adds an empty message, which say() skips.
void report(Program program, const Outcome& outcome) {
  // Composing the texts allocates, and the run may be ending just because memory ran out. Each
  // warning is written as soon as it is made, so those before a failure are not lost.
  try {
    for (const QueryWarning& w : outcome.querywarnings) say(warningtext(w));
    for (const LineWarning& w : outcome.warnings) say(warningtext(w));
    say(message(outcome));
  } catch (const std::bad_alloc&) {  // no memory left for the texts: the message alone, as the table has it
    say(tabled(outcome.status));
  }
  // Outside the try block, since usagetext() returns a literal and needs no memory.
  if (outcome.status == Status::fewarguments) say(usagetext(program));
  if (outcome.status == Status::nomemory && program == Program::natjoin)
    say("Tipp: egy sor nem fer a memoriaba; tobb memoria segit (man natjoin, MEMORY)\n");
}

}  // namespace natjoin
