// Flat<T>: a growable array of trivially copyable values in one memory block.
//
// It exists for the large arrays of a run (value bytes, value offsets, row
// numbers, hash slots). Its block comes from pages.h: from 2 MB on, a mapping
// on 2 MB pages that grows by moving pages, never by copying values. Growth
// doubles the capacity below 2 MB and adds an eighth from there on, and a
// capacity always uses its whole block.
// Allocation failure throws std::bad_alloc and leaves the array as it was.
// Its const methods may run on several threads at once while no thread
// changes it.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "base/pages.h"

namespace natjoin {

template <class T>
class Flat {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(pages::hugepage % sizeof(T) == 0, "a block of whole values");

 public:
  Flat() = default;
  Flat(const Flat& other) { append(other.data_, other.size_); }
  Flat(Flat&& other) noexcept { swap(other); }
  Flat& operator=(Flat other) noexcept {
    swap(other);
    return *this;
  }
  ~Flat() { pages::release(data_, capacity_ * sizeof(T)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& back() const {
    assert(size_ > 0);
    return data_[size_ - 1];
  }

  void reserve(std::size_t n) {
    if (n > capacity_) reallocate(n);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = value;
  }
  void append(const T* values, std::size_t n) {
    if (n == 0) return;
    if (n > capacity_ - size_) grow(n);
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  // Keeps the first n values; new values are copies of `fill`.
  void resize(std::size_t n, const T& fill = T{}) {
    reserve(n);
    for (std::size_t i = size_; i < n; ++i) data_[i] = fill;
    size_ = n;
  }
  // Adds n values left uninitialised; returns the first of them.
  T* extend(std::size_t n) {
    if (n > capacity_ - size_) grow(n);
    T* first = data_ + size_;
    size_ += n;
    return first;
  }
  // Keeps the first n values; n must not exceed size().
  void truncate(std::size_t n) {
    assert(n <= size_);
    size_ = n;
  }
  void clear() { size_ = 0; }
  // Gives back the room beyond size() (that growth left), as
  // far as whole 2 MB blocks allow. An array of less than 2 MB is left as it
  // is: made smaller, it would leave its 2 MB page for small ones.
  void shrink() {
    const std::size_t bytes = pages::blocksize(size_ * sizeof(T));
    if (bytes >= pages::hugepage && bytes < capacity_ * sizeof(T)) reallocate(size_);
  }
  void swap(Flat& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // Grows the capacity until `extra` more values fit; where memory for that
  // is refused, makes room for them alone. A block of malloc's (under 2 MB)
  // doubles, so that an array of 2 MB or more starts on a 2 MB page; a
  // mapping grows by an eighth, which costs no copy (pages.h grows it in
  // place), and keeps the room beyond its values, which the budget counts
  // as held, small.
  void grow(std::size_t extra) {
    if (extra > SIZE_MAX / sizeof(T) - size_) throw std::bad_alloc();
    std::size_t capacity = capacity_ < 16 ? 16 : capacity_;
    while (capacity < size_ + extra) {
      const std::size_t step = capacity * sizeof(T) < pages::hugepage ? capacity : capacity / 8;
      capacity = capacity > SIZE_MAX / sizeof(T) - step ? size_ + extra : capacity + step;
    }
    try {
      reallocate(capacity);
    } catch (const std::bad_alloc&) {
      if (capacity == size_ + extra) throw;
      reallocate(size_ + extra);
    }
  }
  void reallocate(std::size_t capacity) {
    if (capacity > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const std::size_t bytes = pages::blocksize(capacity * sizeof(T));
    data_ = static_cast<T*>(pages::resize(data_, capacity_ * sizeof(T), size_ * sizeof(T), bytes));
    capacity_ = bytes / sizeof(T);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;      // values in use
  std::size_t capacity_ = 0;  // values the block holds: its size is capacity_ * sizeof(T)
};

}  // namespace natjoin
