// The output file: the echo of the input while it is read, then the result
// relation. Writes go to an OutFile, which records any failure for the
// driver to report.
//
// Layout: the query line and an empty line; every input line from the third
// on, each with a line end; an empty line; "result(" with the attributes'
// display texts separated by ", " and ")"; one line per row, its values
// separated by ","; a final empty line.
#pragma once

#include <string>
#include <string_view>

#include "io.h"
#include "join.h"
#include "store.h"

namespace natjoin {

// The query line, followed by two line ends.
void echoquery(OutFile& out, std::string_view queryline);
// One input line, followed by a line end.
void echoline(OutFile& out, std::string_view line);

// Everything after the echo: an empty line, the head line, the rows and a
// final empty line.
void writeresult(OutFile& out, const Store& store, const Relation& result);

// How the head line shows an attribute declared as `declaration`: without
// leading and trailing blanks, its first run of inner blanks made one blank
// and its other blanks removed. A declaration without an inner blank gets one
// blank before its first "int" and then one before the first "char".
std::string displaytext(std::string_view declaration);

}  // namespace natjoin
