// Large working arrays (planes, context words) straight from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace wup {

// Zeroed memory mapped from the system. Arrays that are used whole can ask for 2 MiB pages
// (advice the system may not take): the coefficient coder visits its arrays all over and the
// transform walks down columns, and with 4 KiB pages a large part of their time goes to page
// faults and missed address translations. Small arrays keep plain pages, and so do lists that
// are not long, since they touch only as much as they fill: the system clears every page it
// hands out, and a huge page is cleared whole.
class RawBuffer {
 public:
  RawBuffer() = default;
  enum class Pages { kPlain, kHugeWhenLarge };
  RawBuffer(size_t bytes, Pages pages);  // throws std::bad_alloc
  RawBuffer(RawBuffer&& other) noexcept { swap(other); }
  RawBuffer& operator=(RawBuffer&& other) noexcept {
    RawBuffer(std::move(other)).swap(*this);
    return *this;
  }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  ~RawBuffer();

  void* data() const { return data_; }

 private:
  void swap(RawBuffer& other) noexcept {
    std::swap(mapping_, other.mapping_);
    std::swap(mappedBytes_, other.mappedBytes_);
    std::swap(data_, other.data_);
  }

  void* mapping_ = nullptr;
  size_t mappedBytes_ = 0;
  void* data_ = nullptr;
};

// n values of T, all bits 0 at the start.
template <class T>
class BigBuffer {
 public:
  BigBuffer() = default;
  explicit BigBuffer(size_t n, RawBuffer::Pages pages = RawBuffer::Pages::kHugeWhenLarge)
      : raw_(n * sizeof(T), pages), size_(n) {}

  T* get() const { return static_cast<T*>(raw_.data()); }
  T& operator[](size_t i) const { return get()[i]; }
  size_t size() const { return size_; }

 private:
  RawBuffer raw_;
  size_t size_ = 0;
};

// A list that never holds more than the capacity it is made with, so that appending needs no
// check and no copy (the memory is taken as it is touched).
template <class T>
class BoundedList {
 public:
  BoundedList() = default;
  // Only long lists take huge pages: one partly filled huge page costs little beside them.
  explicit BoundedList(size_t capacity)
      : items_(capacity, capacity * sizeof(T) >= (size_t(8) << 20)
                             ? RawBuffer::Pages::kHugeWhenLarge
                             : RawBuffer::Pages::kPlain) {}

  void push_back(T v) { items_[size_++] = v; }
  void resize(size_t n) { size_ = n; }  // shrinking only
  size_t size() const { return size_; }
  T* data() const { return items_.get(); }
  T& operator[](size_t i) const { return items_[i]; }

 private:
  BigBuffer<T> items_;
  size_t size_ = 0;
};

}  // namespace wup
