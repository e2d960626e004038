// The files a command line names: opening them ("-" for the standard
// streams), whether input and output are one file, and the line end every
// run appends to the input.
#pragma once

#include <sys/stat.h>

#include <string_view>

#include "io/linereader.h"
#include "io/outfile.h"
#include "io/sysio.h"

namespace natjoin {

// The file a command-line name stands for: standard input or output
// (`standard`) for "-", else the path. Sets `st` and returns true when it
// can be told (a standard stream only when it is a regular file).
bool identify(std::string_view name, int standard, const SysIo& io, struct stat& st);

// True when `input` and `output` are one file (through links, or standard
// input and output redirected to it too).
bool samefile(std::string_view input, std::string_view output, const SysIo& io);

// Open `in` on the file `name` names, and `out`: standard input or output
// for "-". False when it cannot be opened.
bool openinput(LineReader& in, std::string_view name);
bool openoutput(OutFile& out, std::string_view name);

enum class Appended { done, notwritten, failed };  // notwritten: to be read as if it were

// Appends one line end to the file at `path`. A file that is missing is not
// made: the run fails here, before the output is touched (arguments given
// in the wrong order would otherwise create the one and truncate the
// other). A file that is not a regular one (a pipe, a FIFO, a terminal) is
// not written to: it has no end to append to, and writing could block or
// go ahead of its data. Nor is one that may be read but not written (its
// mode, or a read-only file system): either is read as if the line end were
// there.
Appended appendlineend(const char* path, const SysIo& io);

}  // namespace natjoin
