// Memory blocks for the large arrays of a run, on 2 MB pages where the system gives them.
//
// A block of `hugepage` bytes or more is an anonymous mapping of its own, starting at a
// multiple of 2 MB, its size a multiple of 2 MB, and advised MADV_HUGEPAGE: the kernel
// then backs it with 2 MB pages, one page fault for 2 MB where 4 KB pages take 512. A
// smaller block comes from malloc. Where the advice is refused (transparent huge pages
// set to "never", or unknown to the kernel), the mapping keeps 4 KB pages: slower, with
// the same contents.
//
// Growth moves pages, not bytes: a mapped block keeps the address space up to the next
// power of two of its size (mapped without access, holding no memory), grows in place
// within it, and beyond it is moved whole to a new 2 MB-aligned reservation by the kernel
// (its page tables move, its bytes stay where they are in memory). Only a block that
// crosses from malloc to a mapping is copied, and it holds less than 2 MB.
//
// Every function that makes or grows a block throws std::bad_alloc when the system has
// no memory (or address space) for it, and leaves the block passed in as it was.
#pragma once

#include <cstddef>
#include <utility>

namespace natjoin::pages {

inline constexpr std::size_t hugepage = std::size_t{2} << 20;

// The size of the block that allocate(bytes) or resize(..., bytes) makes: `bytes`
// below `hugepage`, otherwise `bytes` rounded up to a multiple of `hugepage`. A
// caller may use all of it.
std::size_t blocksize(std::size_t bytes);

// A new block of blocksize(bytes) bytes, bytes > 0; its contents are undefined.
void* allocate(std::size_t bytes);

// Makes `block`, of `size` bytes as blocksize() gave it (or nullptr with size 0), a block
// of blocksize(newsize) bytes holding its first `keep` bytes (keep <= size, keep <=
// newsize) and returns it; the old address is then invalid.
void* resize(void* block, std::size_t size, std::size_t keep, std::size_t newsize);

// Gives back `block` of `size` bytes as blocksize() gave it; nullptr is ignored.
void release(void* block, std::size_t size) noexcept;

// A block from allocate(), owned by one Buffer and given back when that ends.
// One thread at a time uses a Buffer.
class Buffer {
 public:
  Buffer() = default;
  // A block of blocksize(bytes) bytes, bytes > 0; its contents are undefined.
  explicit Buffer(std::size_t bytes) : data_(static_cast<char*>(allocate(bytes))), size_(blocksize(bytes)) {}
  Buffer(Buffer&& other) noexcept { swap(other); }
  Buffer& operator=(Buffer other) noexcept {
    swap(other);
    return *this;
  }
  ~Buffer() { release(data_, size_); }

  char* data() const { return data_; }
  // Bytes the block holds; 0 for a Buffer that holds none.
  std::size_t size() const { return size_; }
  void swap(Buffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace natjoin::pages
