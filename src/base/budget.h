// The memory a run may hold, and the count of what it holds.
//
// Memory is counted where it is taken: every block of pages.h, every
// allocation through operator new (strings, vectors and the like), and the
// bytes of temporary files in a directory held in memory. A request that
// would take the count past the limit throws std::bad_alloc, as a request
// the system refuses does, and counts nothing. So where the system would
// grant memory it cannot keep, as under a memory cgroup's limit (which the
// kernel enforces by ending the process) or beyond what the machine has
// free, a run is refused the memory and ends with its status instead of
// being ended. Runs plan within the room left (base/memorypolicy.h), going
// on from disk before they come to a refusal: one comes only where a
// single line does not fit.
//
// Any thread may take and give at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace natjoin::budget {

inline constexpr std::uint64_t unlimited = UINT64_MAX;

// Limits what may be held from now on to `bytes` in all, counting what is
// held already; `unlimited` lifts the limit.
void limit(std::uint64_t bytes);
// The limit in force.
std::uint64_t limit();

// Limits what may be held to the lesser of `ceiling` and what find()
// gives, found once more than `first` bytes (or `ceiling`, if less) are to
// be held: a run that stays below never pays for finding its limit.
// limit() puts the limit back.
void limitlater(std::uint64_t (*find)(), std::uint64_t first, std::uint64_t ceiling = unlimited);

// Counts `bytes` more held; throws std::bad_alloc, counting nothing, when
// that would pass the limit.
void take(std::size_t bytes);
// Counts `bytes` given back, which take() counted.
void give(std::size_t bytes) noexcept;

// Bytes held now.
std::uint64_t held();

// Bytes that may still be taken: the limit (found first, where it is due)
// less what is held; `unlimited` while there is no limit.
std::uint64_t room();

// room() without finding the limit: while it is still to be found, the room
// below the ceiling set for it (a limit the user set; `unlimited` where
// none is).
std::uint64_t roomsofar();

// Sets the limit while it lives, and puts the one before back when it ends.
class Scope {
 public:
  explicit Scope(std::uint64_t bytes) : before_(limit()) { budget::limit(bytes); }
  // The limit find() gives, found as limitlater() finds it.
  Scope(std::uint64_t (*find)(), std::uint64_t first, std::uint64_t ceiling = unlimited) : before_(limit()) {
    budget::limitlater(find, first, ceiling);
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { budget::limit(before_); }

 private:
  std::uint64_t before_;
};

}  // namespace natjoin::budget
