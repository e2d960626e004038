// Counting the memory a run holds, against its limit: the counter, and the
// program's operator new and delete, which count every allocation through
// them.
#include "budget.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace natjoin::budget {

namespace {

// Bytes held now. take() adds before it checks, so the count can for a moment include a request
// that is then refused. The operations on it are relaxed because the count protects no other data:
// only the number itself has to be exact.
std::atomic<std::uint64_t> heldbytes{0};
std::atomic<std::uint64_t> limitbytes{unlimited};
// Not null only while limitbytes is provisional: the first count above that number runs the
// finder, whose result replaces it.
std::atomic<std::uint64_t (*)()> finder{nullptr};  // finds the limit, once limitbytes is passed
std::mutex finding;                                // held while the finder runs

// Whether `held` bytes may be held; finds the limit first where it is due.
bool allowed(std::uint64_t held) {
  // The usual way out: below the limit an allocation costs one load and one comparison, with no
  // lock.
  if (held <= limitbytes.load(std::memory_order_relaxed)) return true;
  if (finder.load(std::memory_order_acquire) != nullptr) {
    const std::lock_guard lock(finding);
    // Read again under the lock: of several threads that pass the provisional limit together, one
    // runs the finder, and the others wait, read null here and go on to the limit it found.
    if (std::uint64_t(*const find)() = finder.load(std::memory_order_relaxed)) {
      // Raising the limit first also lets the finder's own allocations leave allowed() at its
      // first line; otherwise they would come back to the lock this thread already holds.
      limitbytes.store(unlimited, std::memory_order_relaxed);  // what finding allocates is not refused
      const std::uint64_t found = find();
      // Stored before the finder is cleared: a thread that then reads null with acquire also sees
      // the limit found, not the unlimited one.
      limitbytes.store(found, std::memory_order_relaxed);
      finder.store(nullptr, std::memory_order_release);
    }
  }
  return held <= limitbytes.load(std::memory_order_relaxed);
}

}  // namespace

// Drops a finder still waiting, so that passing this limit does not run it and replace the number
// set here.
void limit(std::uint64_t bytes) {
  finder.store(nullptr, std::memory_order_release);
  limitbytes.store(bytes, std::memory_order_relaxed);
}

std::uint64_t limit() { return limitbytes.load(std::memory_order_relaxed); }

// Up to `first` bytes nothing is looked up; the count that passes it calls `find`. The release
// store makes `first` visible to a thread that sees the finder.
void limitlater(std::uint64_t (*find)(), std::uint64_t first) {
  limitbytes.store(first, std::memory_order_relaxed);
  finder.store(find, std::memory_order_release);
}

void take(std::size_t bytes) {
  // Adding first and checking the sum keeps two threads from both fitting into the same last
  // bytes. With a limit of 100 and 90 held, take(20) gets 90 back, sees 110, subtracts its 20 and
  // throws.
  const std::uint64_t before = heldbytes.fetch_add(bytes, std::memory_order_relaxed);
  // A sum smaller than `before` has wrapped around 64 bits and is refused without a look at the
  // limit.
  if (before + bytes < before || !allowed(before + bytes)) {
    heldbytes.fetch_sub(bytes, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
}

// Must get the same number that take() got; a larger one would wrap the unsigned count and make
// later requests fail.
void give(std::size_t bytes) noexcept { heldbytes.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t held() { return heldbytes.load(std::memory_order_relaxed); }

}  // namespace natjoin::budget

// Every allocation through operator new is counted by the size malloc gave
// it, which its delete counts back.
namespace {

// Takes over `block`: when the budget refuses it, the block is freed here and null returned, so
// callers treat a refusal like a failed malloc.
void* counted(void* block) {
  if (block == nullptr) return nullptr;
  try {
    natjoin::budget::take(malloc_usable_size(block));
  } catch (const std::bad_alloc&) {
    std::free(block);
    return nullptr;
  }
  return block;
}

void* allocate(std::size_t size) {
  // operator new must return a pointer that is not null even for size 0, while malloc(0) may
  // return null, which would read as a failure here.
  void* const block = counted(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* allocatealigned(std::size_t size, std::align_val_t align) {
  void* block = nullptr;
  // posix_memalign accepts only powers of two that are multiples of the pointer size, so with
  // 8-byte pointers an alignment of 4 is raised to 8.
  const auto alignment = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  block = counted(block);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  // The size is read before the block is freed; afterwards the pointer may no longer be asked
  // about.
  natjoin::budget::give(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// No exception can leave this form: counted() turns the budget's bad_alloc into null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(std::malloc(size ? size : 1)); }
void* operator new(std::size_t size, std::align_val_t align) { return allocatealigned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocatealigned(size, align); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
// The size and alignment passed to a delete are not needed: release() asks malloc for the size,
// and free() takes blocks of malloc and posix_memalign alike.
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
