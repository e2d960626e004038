// The open-addressing hash tables of the join: slots, their tags, and the
// loop that fills a table without waiting on memory for each entry.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/flat.h"

namespace natjoin {

// A row number that ends a chain of rows; never a row number itself.
inline constexpr std::uint32_t endofchain = UINT32_MAX;

// Rows are numbered with 32 bits, and slots hold a row number plus one; a
// table beyond that could not have been held in memory anyway.
inline void requirerownumbers(std::size_t rows) {
  if (rows >= endofchain) throw std::bad_alloc();
}

// A slot: the high half of its entry's hash (its lowest bit aside, which the
// table's user may give a meaning) and the entry's row number plus one (0
// marks a free slot).
struct Slot {
  std::uint32_t tag;
  std::uint32_t entry;
};

// The bit of a slot's tag that is not part of the hash.
inline constexpr std::uint32_t tagflag = 1;
inline std::uint32_t tagof(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) & ~tagflag; }
inline bool sametag(const Slot& slot, std::uint32_t tag) { return (slot.tag & ~tagflag) == tag; }

// The memory of hash tables, kept from one table to the next: clearing
// memory costs less than taking new memory. What it holds is the tables' own.
class HashSpace {
 private:
  friend class HashTable;
  Flat<Slot> slots_;
};

// Linear probing over more than 4/3 as many slots as entries (at most three
// quarters full), in a HashSpace kept from table to table. The slots may be
// split into `parts` equal parts (a power of two) that probing never leaves,
// so that each part can be cleared and filled by a thread of its own. A part
// holds at most fits() entries, so that a probe always ends: its filler
// counts what it places, and where a part would take more (its entries' hashes
// crowd into it), the table is made one part with unpart() and filled again.
// A part must be cleared before it is used. Threads may clear and fill one
// part each at once; once filled, any number may read the table at once.
class HashTable {
 public:
  HashTable(HashSpace& space, std::size_t entries, std::size_t parts = 1) : slots_(space.slots_) {
    assert(parts > 0 && (parts & (parts - 1)) == 0);
    std::size_t size = 16;
    while (size <= entries + entries / 3 || size < 2 * parts) size *= 2;
    if (slots_.size() < size) {
      slots_ = Flat<Slot>();
      slots_.reserve(size);  // exactly: growth would leave room beyond it
      slots_.extend(size);
    }
    mask_ = size - 1;
    partmask_ = size / parts - 1;
    partshift_ = static_cast<unsigned>(__builtin_ctzll(size / parts));
  }
  // Makes the whole table one part, to be cleared and filled again.
  void unpart() {
    partmask_ = mask_;
    partshift_ = static_cast<unsigned>(__builtin_ctzll(mask_ + 1));
  }
  // How many entries a part may hold: all but one of its slots.
  std::size_t fits() const { return partmask_; }
  // Zeroed by writing rather than taken zero from the system: a page first
  // read and then written faults twice.
  void clear(std::size_t part) {
    std::memset(static_cast<void*>(slots_.data() + part * (partmask_ + 1)), 0, (partmask_ + 1) * sizeof(Slot));
  }
  std::size_t size() const { return mask_ + 1; }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }
  // The slot where probing for `hash` starts, and the one after `slot`.
  std::size_t home(std::uint64_t hash) const { return hash & mask_; }
  std::size_t after(std::size_t slot) const { return (slot & ~partmask_) | ((slot + 1) & partmask_); }
  // The part whose slots hold `hash`.
  std::size_t part(std::uint64_t hash) const { return home(hash) >> partshift_; }
  Slot& operator[](std::size_t slot) { return slots_[slot]; }
  const Slot& operator[](std::size_t slot) const { return slots_[slot]; }

 private:
  Flat<Slot>& slots_;
  std::size_t mask_;      // slot numbers
  std::size_t partmask_;  // slot numbers within a part
  unsigned partshift_;    // log2 of the slots in a part
};

// How many entries ahead a filling loop asks for the slot it will need: the
// loops are bound by memory latency, not by computation.
inline constexpr std::size_t lookahead = 16;

// Calls visit(i, hashof(i)) for i from 0 to n-1 where keep(hashof(i)), in
// increasing i. Each kept hash is computed `lookahead` visits early and its
// slot requested then, so that the visits find their slots in the cache;
// halfway there, warm(slot, 0) may request what the slot leads to, and
// three quarters of the way there warm(slot, 1) what that leads to.
template <class HashOf, class Keep, class Visit, class Warm>
[[gnu::always_inline]] inline void withhashes(const HashTable& table, std::size_t n, const HashOf& hashof,
                                              const Keep& keep, const Visit& visit, const Warm& warm) {
  struct Pending {
    std::size_t i;
    std::uint64_t hash;
  };
  Pending ring[lookahead];
  std::size_t next = 0;  // the next i to hash
  const auto pull = [&](Pending& pending) {
    for (; next < n; ++next) {
      const std::uint64_t hash = hashof(next);
      if (keep(hash)) {
        pending = {next++, hash};
        table.prefetch(hash);
        return true;
      }
    }
    return false;
  };
  // The ring holds `count` visits from `head` on; it is full until every i
  // is hashed, and from then on only empties.
  std::size_t count = 0;
  while (count < lookahead && pull(ring[count])) ++count;
  for (std::size_t head = 0; count > 0; head = (head + 1) % lookahead) {
    if (count > lookahead / 2) warm(table[table.home(ring[(head + lookahead / 2) % lookahead].hash)], 0);
    if (count > lookahead / 4) warm(table[table.home(ring[(head + lookahead / 4) % lookahead].hash)], 1);
    const Pending current = ring[head];
    if (!pull(ring[head])) --count;
    visit(current.i, current.hash);
  }
}

}  // namespace natjoin
