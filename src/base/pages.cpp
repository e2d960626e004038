// Memory blocks on 2 MB pages: aligned anonymous mappings, their advice and their growth.
#include "base/pages.h"

#include <sys/mman.h>

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/budget.h"

namespace natjoin::pages {

namespace {

bool ismapping(std::size_t size) { return size >= hugepage; }

// Asks for 2 MB pages; where the kernel refuses, the range keeps 4 KB pages.
void advise(void* block, std::size_t size) {
#ifdef MADV_HUGEPAGE
  (void)madvise(block, size, MADV_HUGEPAGE);
#else
  (void)block;
  (void)size;
#endif
}

// A mapping of `size` bytes (a multiple of hugepage) at a multiple of hugepage, with
// `protection`: a larger mapping with its unaligned ends cut off.
char* mapaligned(std::size_t size, int protection) {
  if (size > SIZE_MAX - hugepage) throw std::bad_alloc();
  const std::size_t wide = size + hugepage;
  void* const area = mmap(nullptr, wide, protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(area);
  const std::uintptr_t aligned = (start + hugepage - 1) & ~(hugepage - 1);
  if (aligned > start) munmap(area, aligned - start);
  if (start + wide > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), start + wide - aligned - size);
  return reinterpret_cast<char*>(aligned);
}

// The address space a mapping of `size` bytes (a multiple of hugepage) keeps
// for itself: the next power of two. Beyond its size the range is mapped
// without access, which holds no memory and counts for nothing, so that the
// mapping can grow by an eighth at a time without being moved: a move costs
// the kernel the whole mapping's page tables, and at every eighth it made
// the wide benchmark take 1.4 times as long.
std::size_t reserved(std::size_t size) { return size > SIZE_MAX / 2 ? size : std::bit_ceil(size); }

// A mapping of `size` bytes (a multiple of hugepage) that may be read and
// written, at a multiple of hugepage, in a reservation of reserved(size).
char* mapblock(std::size_t size) {
  char* const block = mapaligned(reserved(size), PROT_NONE);
  if (mprotect(block, size, PROT_READ | PROT_WRITE) != 0) {
    munmap(block, reserved(size));
    throw std::bad_alloc();
  }
  advise(block, size);
  return block;
}

// Grows or shrinks a mapping of `size` bytes to `newsize`, both multiples of
// hugepage: within its reservation by changing what may be accessed (pages
// given back are dropped), beyond it by having the kernel move its pages to a
// new aligned reservation. Access is only ever changed on parts of the one
// mapping, never by mapping anew over it, so that the kernel keeps it one
// area, which a move requires.
void* remap(void* block, std::size_t size, std::size_t newsize) {
  char* const start = static_cast<char*>(block);
  if (newsize < size) {
    (void)madvise(start + newsize, size - newsize, MADV_DONTNEED);  // the pages go back to the system
    if (mprotect(start + newsize, size - newsize, PROT_NONE) != 0) throw std::bad_alloc();
    if (reserved(newsize) < reserved(size)) munmap(start + reserved(newsize), reserved(size) - reserved(newsize));
    return block;
  }
  if (newsize <= reserved(size)) {
    if (mprotect(start + size, newsize - size, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
    advise(start, newsize);
    return block;
  }
  // Moved and grown over the whole new reservation, then its rest made
  // inaccessible: one mapping again.
  const std::size_t reservation = reserved(newsize);
  char* const target = mapaligned(reservation, PROT_NONE);
  void* const moved = mremap(block, size, reservation, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    munmap(target, reservation);
    throw std::bad_alloc();
  }
  if (reservation > newsize) (void)mprotect(target + newsize, reservation - newsize, PROT_NONE);
  if (reserved(size) > size) munmap(start + size, reserved(size) - size);  // the old reservation's rest
  return moved;
}

// A new block of `size` bytes as blocksize() gives them, not yet counted.
void* uncounted(std::size_t size) {
  if (!ismapping(size)) {
    void* const block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  return mapblock(size);
}

// Gives back a block of `size` bytes, counted or not.
void unmapped(void* block, std::size_t size) noexcept {
  if (ismapping(size))
    munmap(block, reserved(size));
  else
    std::free(block);
}

// Makes `block` of `size` bytes one of `newsize` bytes, both as blocksize()
// gives them, keeping its first `keep` bytes; counts nothing.
void* uncountedresize(void* block, std::size_t size, std::size_t keep, std::size_t newsize) {
  if (ismapping(size) && ismapping(newsize)) return newsize == size ? block : remap(block, size, newsize);
  if (!ismapping(size) && !ismapping(newsize)) {
    void* const resized = std::realloc(block, newsize);
    if (resized == nullptr) throw std::bad_alloc();
    return resized;
  }
  // From malloc to a mapping or back: a copy of less than 2 MB.
  void* const resized = uncounted(newsize);
  std::memcpy(resized, block, keep);
  unmapped(block, size);
  return resized;
}

}  // namespace

std::size_t blocksize(std::size_t bytes) {
  if (!ismapping(bytes)) return bytes;
  if (bytes > SIZE_MAX - (hugepage - 1)) throw std::bad_alloc();
  return (bytes + hugepage - 1) & ~(hugepage - 1);
}

void* allocate(std::size_t bytes) {
  assert(bytes > 0);
  const std::size_t size = blocksize(bytes);
  budget::take(size);
  try {
    return uncounted(size);
  } catch (const std::bad_alloc&) {
    budget::give(size);
    throw;
  }
}

void* resize(void* block, std::size_t size, std::size_t keep, std::size_t newsize) {
  assert(keep <= size && keep <= newsize && (block != nullptr || size == 0));
  newsize = blocksize(newsize);
  if (block == nullptr) return newsize == 0 ? nullptr : allocate(newsize);
  if (newsize == 0) {
    release(block, size);
    return nullptr;
  }
  if (newsize > size) budget::take(newsize - size);
  try {
    block = uncountedresize(block, size, keep, newsize);
  } catch (const std::bad_alloc&) {
    if (newsize > size) budget::give(newsize - size);
    throw;
  }
  if (newsize < size) budget::give(size - newsize);
  return block;
}

void release(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  unmapped(block, size);
  budget::give(size);
}

}  // namespace natjoin::pages
