// Memory blocks on 2 MB pages: aligned anonymous mappings, their advice and their growth.
#include "pages.h"

#include <sys/mman.h>

#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "budget.h"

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

// Grows or shrinks a mapping of `size` bytes to `newsize`, both multiples of hugepage:
// in place where the addresses after it are free, otherwise by having the kernel move
// its pages to a new aligned range. Either way the mapping keeps its advice.
void* remap(void* block, std::size_t size, std::size_t newsize) {
  void* moved = mremap(block, size, newsize, 0);
  if (moved == MAP_FAILED) {
    char* const target = mapaligned(newsize, PROT_NONE);
    moved = mremap(block, size, newsize, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (moved == MAP_FAILED) {
      munmap(target, newsize);
      throw std::bad_alloc();
    }
  }
  return moved;
}

// A new block of `size` bytes as blocksize() gives them, not yet counted.
void* uncounted(std::size_t size) {
  if (!ismapping(size)) {
    void* const block = std::malloc(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
  }
  char* const block = mapaligned(size, PROT_READ | PROT_WRITE);
  advise(block, size);
  return block;
}

// Gives back a block of `size` bytes, counted or not.
void unmapped(void* block, std::size_t size) noexcept {
  if (ismapping(size))
    munmap(block, size);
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
