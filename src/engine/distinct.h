// The distinct rows of a stored table: the first of each set of equal rows, in order.
#pragma once

#include <cstdint>

#include "base/flat.h"
#include "engine/store.h"

namespace natjoin {

class HashSpace;

// The numbers of the rows of `rows` that differ from every earlier row (in
// some value), in increasing order. `space` holds the hash table it builds.
Flat<std::uint32_t> distinctrows(const Rows& rows, HashSpace& space);

}  // namespace natjoin
