// Building the index of a join step's right operand, on one thread per part.
#include "engine/rightindex.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "base/threads.h"

namespace natjoin {

RightIndex::RightIndex(const Rows& rows, const Key& key, HashSpace& space, std::size_t parts)
    : rows_(rows), key_(key), rowkey_(Key::rowsof(rows)), table_(space, rows.count(), parts), parts_(parts) {
  requirerownumbers(rows.count());
  next_.extend(rows.count());
}

void RightIndex::add(const Flat<std::uint32_t>& rowlist) {
  assert(std::is_sorted(rowlist.begin(), rowlist.end()));
  addrows(
      rowlist.size(), [&](std::size_t i) { return rowlist[i]; }, false);
}

bool RightIndex::addall() {
  return addrows(
      rows_.count(), [](std::size_t i) { return static_cast<std::uint32_t>(i); }, true);
}

// Adds rowat(n-1) down to rowat(0), so that chains end up in increasing
// order; with `dropping`, a row replaces its later repeats. A part
// whose rows' hashes crowd into it past what it holds makes the table one
// part, filled again on this thread.
template <class RowAt>
bool RightIndex::addrows(std::size_t n, const RowAt& rowat, bool dropping) {
  std::vector<Filled> filled(parts_, Filled::done);
  inparallel(parts_, [&](std::size_t part) { filled[part] = addpart(part, n, rowat, dropping); });
  if (std::find(filled.begin(), filled.end(), Filled::crowded) != filled.end()) {
    table_.unpart();
    parts_ = 1;
    filled.assign(1, addpart(0, n, rowat, dropping));
  }
  return std::find(filled.begin(), filled.end(), Filled::toolong) == filled.end();
}

// Adds the rows whose home slot lies in part `part`. Parts share no group,
// and each row's `next` entry is written by its part only.
template <class RowAt>
RightIndex::Filled RightIndex::addpart(std::size_t part, std::size_t n, const RowAt& rowat, bool dropping) {
  table_.clear(part);
  Filled filled = Filled::done;
  std::size_t groups = 0;  // slots taken
  const auto hashof = [&](std::size_t i) {
    const std::uint32_t row = rowat(n - 1 - i);
    return key_.hash(&row);
  };
  // A row that finds a group is compared with the group's first row: its
  // offsets are requested first, then its bytes.
  const auto warm = [&](const Slot& slot, int stage) {
    if (slot.entry == 0) return;
    const std::uint32_t head = slot.entry - 1;
    key_.prefetch(&head, stage);
  };
  const auto inpart = [&](std::uint64_t hash) { return table_.part(hash) == part; };
  withhashes(
      table_, n, hashof, inpart,
      [&](std::size_t i, std::uint64_t hash) {
        if (filled != Filled::done) return;
        const std::uint32_t row = rowat(n - 1 - i);
        const std::uint32_t tag = tagof(hash);
        for (std::size_t s = table_.home(hash);; s = table_.after(s)) {
          Slot& slot = table_[s];
          if (slot.entry == 0) {
            if (groups++ == table_.fits()) {
              filled = Filled::crowded;
              return;
            }
            slot = {tag, row + 1};
            next_[row] = endofchain;
            return;
          }
          const std::uint32_t head = slot.entry - 1;
          if (sametag(slot, tag) && samekey(key_, &head, key_, &row)) {
            const bool single = (slot.tag & tagflag) == 0;
            const std::uint32_t rest = dropping ? withoutcopy(head, row, single) : head;
            if (rest == toolong) filled = Filled::toolong;
            next_[row] = rest;
            slot = {rest == endofchain ? tag : tag | tagflag, row + 1};
            return;
          }
        }
      },
      warm);
  return filled;
}

// The group starting at `head` (`single` when that is its only row) without
// its row equal to `row`, if it has one (a group holds no two equal rows, so
// at most one); returns the group's first row then, or `toolong`.
std::uint32_t RightIndex::withoutcopy(std::uint32_t head, std::uint32_t row, bool single) {
  if (single) return samekey(rowkey_, &head, rowkey_, &row) ? endofchain : head;
  std::uint32_t* link = &head;
  for (std::size_t steps = 0; *link != endofchain; link = &next_[*link]) {
    if (++steps > chainlimit) return toolong;
    if (samekey(rowkey_, link, rowkey_, &row)) {
      *link = next_[*link];
      break;
    }
  }
  return head;
}

}  // namespace natjoin
