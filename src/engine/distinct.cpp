// Finding a table's distinct rows with one hash table over whole rows.
#include "engine/distinct.h"

#include "engine/hashtable.h"
#include "engine/key.h"

namespace natjoin {

// Rows are visited in increasing number, and one is kept only if its probe meets a free slot
// before an equal row: of rows A, B, A, numbers 0 and 1 are kept.
Flat<std::uint32_t> distinctrows(const Rows& rows, HashSpace& space) {
  const std::size_t n = rows.count();
  requirerownumbers(n);
  Flat<std::uint32_t> kept;
  if (n == 0) return kept;
  HashTable table(space, n);
  // The space may still hold an earlier table's slots, which would be taken for rows of this one.
  table.clear(0);
  kept.reserve(n);
  const Key key = Key::rowsof(rows);
  const auto hashof = [&](std::size_t r) {
    const auto row = static_cast<std::uint32_t>(r);
    return key.hash(&row);
  };
  const auto all = [](std::uint64_t) { return true; };
  const auto nothing = [](const Slot&, int) {};
  withhashes(
      table, n, hashof, all,
      [&](std::size_t r, std::uint64_t hash) {
        const auto row = static_cast<std::uint32_t>(r);
        const std::uint32_t tag = tagof(hash);
        // Needs no bound: the table has more slots than rows, so a free one ends the probe.
        for (std::size_t s = table.home(hash);; s = table.after(s)) {
          Slot& slot = table[s];
          if (slot.entry == 0) {
            slot = {tag, row + 1};
            kept.push_back(row);
            return;
          }
          const std::uint32_t other = slot.entry - 1;
          // Different rows can share a tag, so the values decide.
          if (sametag(slot, tag) && samekey(key, &other, key, &row)) return;
        }
      },
      nothing);
  return kept;
}

}  // namespace natjoin
