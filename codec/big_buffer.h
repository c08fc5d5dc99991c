// Large working arrays (planes, context words) straight from the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace wup {

// Zeroed memory mapped from the system and, where the system offers them on request, backed by
// 2 MiB pages: the coefficient coder visits its arrays all over and the transform walks down
// columns, and with 4 KiB pages a large part of their time goes to page faults and missed
// address translations. Sizes are rounded up to whole pages; small arrays get plain pages.
class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(size_t bytes);  // throws std::bad_alloc
  RawBuffer(RawBuffer&& other) noexcept { swap(other); }
  RawBuffer& operator=(RawBuffer&& other) noexcept {
    RawBuffer(std::move(other)).swap(*this);
    return *this;
  }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  ~RawBuffer();

  void* data() const { return data_; }
  size_t bytes() const { return bytes_; }

 private:
  void swap(RawBuffer& other) noexcept {
    std::swap(mapping_, other.mapping_);
    std::swap(mappedBytes_, other.mappedBytes_);
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
  }

  void* mapping_ = nullptr;
  size_t mappedBytes_ = 0;
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// n values of T, all bits 0 at the start.
template <class T>
class BigBuffer {
 public:
  BigBuffer() = default;
  explicit BigBuffer(size_t n) : raw_(n * sizeof(T)), size_(n) {}

  T* get() const { return static_cast<T*>(raw_.data()); }
  T& operator[](size_t i) const { return get()[i]; }
  size_t size() const { return size_; }

 private:
  RawBuffer raw_;
  size_t size_ = 0;
};

}  // namespace wup
