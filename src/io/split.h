// Splitting a data line into the values of one row, byte by byte or, where the
// processor has AVX2, 64 bytes at a time; both give the same row.
#pragma once

#include <string_view>

#include "engine/store.h"

namespace natjoin {

// How a data line's values are found.
enum class Splitter { best, avx2, bytewise };

// Whether this processor can split with `splitter`; a fact of the machine.
bool runs(Splitter splitter);

// Appends data line `line` to `rows` as one row of rows.width() values.
// Runs of blanks and commas before a value separate it from the one before;
// a value runs to the next "," or the end of the line, its inner and
// trailing blanks included. Values beyond the width are dropped, missing
// ones are empty. Returns whether a dropped value was not empty. The
// splitter must be one the processor runs.
bool appendrow(std::string_view line, Rows& rows, Splitter splitter = Splitter::best);

}  // namespace natjoin
