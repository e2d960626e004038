// The distinct rows of a stored table: each row's first occurrence, in order.
#pragma once

#include <cstdint>

#include "flat.h"
#include "hashtable.h"
#include "store.h"

namespace natjoin {

// The numbers of the rows of `rows` that differ from every earlier row (in
// some value), in increasing order. `slots` is working space.
Flat<std::uint32_t> distinctrows(const Rows& rows, Flat<Slot>& slots);

}  // namespace natjoin
