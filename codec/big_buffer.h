// Large working arrays (planes, context words, long lists) straight from the system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "codec/image.h"

// Under the address sanitizer the arrays come from its allocator, and nothing is kept.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WUP_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define WUP_ADDRESS_SANITIZER 1
#endif

namespace wup {

// Memory mapped from the system. Arrays that are used whole can ask for 2 MiB pages (advice
// the system may not take): the coefficient coder visits its arrays all over and the transform
// walks down columns, and with 4 KiB pages a large part of their time goes to page faults and
// missed address translations. Small arrays keep plain pages, and so do lists that are not
// long, since they touch only as much as they fill: the system clears every page it hands out,
// and a huge page is cleared whole.
//
// A call of the codec takes and releases a dozen such arrays, most of them the same few sizes.
// Released mappings go to the BufferPool bound to the thread that made them (see BufferScope),
// which hands them out again to later arrays, so that those find their pages in place instead
// of faulting each one in afresh (and, for the arrays that are written before they are read,
// uncleared). A call binds a pool of its own, released when it returns, unless its caller
// supplies one that lives longer (CodecContext) to keep the memory from call to call. Nothing
// is kept anywhere else: an array made with no pool bound goes back to the system at once.
// Memory from the system as the buffers below hold it, and as released memory is kept.
struct Mapping {
  void* mapping = nullptr;  // what the system handed out (mappedBytes long)
  size_t mappedBytes = 0;
  void* data = nullptr;  // where the array starts in it
  size_t written = 0;    // bytes from data that may be other than 0
  bool huge = false;     // asked for 2 MiB pages
};

// Released mappings kept for later arrays, up to a bound; beyond a smaller bound their pages
// are lazily freed (the system takes them back when it needs the memory, and the next user of
// the mapping finds them in place otherwise). Safe to share between the threads of one call.
// Every mapping it holds is returned to the system when it is released or destroyed; the
// arrays that took memory from it must be gone by then.
class BufferPool {
 public:
  BufferPool();
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Returns every kept mapping to the system.
  void release();
  // Memory the kept mappings hold (pages they were written in), lazily freed ones included.
  size_t keptBytes() const;

  // For RawBuffer: a kept mapping for `bytes`, if one fits (for a request that new memory would
  // give huge pages, none it would fault small ones in); keeping a released one; and making
  // room for `bytes` of new memory by releasing kept memory (see makeRoomForNewMemory).
  bool take(size_t bytes, bool wantsHuge, Mapping& out);
  void keep(const Mapping& m);
  void makeRoom(size_t bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Binds a pool to the calling thread while it lives, so that the arrays made on the thread take
// their memory from it and give it back there (or binds none: nullptr). Scopes nest; the one
// made before comes back when a scope ends.
class BufferScope {
 public:
  explicit BufferScope(BufferPool* pool);
  ~BufferScope();
  BufferScope(const BufferScope&) = delete;
  BufferScope& operator=(const BufferScope&) = delete;

 private:
  BufferPool* previous_;
};
// The pool bound to the calling thread, or nullptr.
BufferPool* boundBufferPool();

class RawBuffer {
 public:
  enum class Pages { kPlain, kHugeWhenLarge };
  enum class Start { kZeroed, kUnset };  // kUnset: the owner writes what it reads

  RawBuffer() = default;
  RawBuffer(size_t bytes, Pages pages, Start start = Start::kZeroed);  // throws std::bad_alloc
  RawBuffer(RawBuffer&& other) noexcept { swap(other); }
  RawBuffer& operator=(RawBuffer&& other) noexcept {
    RawBuffer(std::move(other)).swap(*this);
    return *this;
  }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  ~RawBuffer();

  void* data() const { return m_.data; }
  // Bytes from data() that may have been written, for owners that know they touched only the
  // start (a list that never filled up): a later user of the mapping clears no more than that.
  void setWrittenBytes(size_t bytes) { m_.written = std::max(bytes, inheritedBytes_); }

 private:
  void swap(RawBuffer& other) noexcept {
    std::swap(m_, other.m_);
    std::swap(inheritedBytes_, other.inheritedBytes_);
    std::swap(pool_, other.pool_);
  }

  Mapping m_;
  BufferPool* pool_ = nullptr;  // where the memory goes back to; nullptr: to the system
  size_t inheritedBytes_ = 0;  // written by an earlier user of the mapping and not cleared
};

// Memory about to be taken otherwise (from the heap) takes the place of the bound pool's kept
// mappings too.
void makeRoomForNewMemory(size_t bytes);
// Asks for huge pages in the 2 MiB-aligned part of memory taken otherwise (a large block from
// the heap is a mapping of its own, in small pages), before it is first written.
void adviseHugePages(void* data, size_t bytes);

// n values of T, all bits 0 at the start unless asked otherwise.
template <class T>
class BigBuffer {
 public:
  BigBuffer() = default;
  explicit BigBuffer(size_t n, RawBuffer::Pages pages = RawBuffer::Pages::kHugeWhenLarge,
                     RawBuffer::Start start = RawBuffer::Start::kZeroed)
      : raw_(n * sizeof(T), pages, start), size_(n) {}

  T* get() const { return static_cast<T*>(raw_.data()); }
  void* raw() const { return raw_.data(); }  // for storage that holds another type for a time
  T& operator[](size_t i) const { return get()[i]; }
  size_t size() const { return size_; }
  void setWrittenCount(size_t n) { raw_.setWrittenBytes(n * sizeof(T)); }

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
      : items_(capacity,
               capacity * sizeof(T) >= (size_t(8) << 20) ? RawBuffer::Pages::kHugeWhenLarge
                                                         : RawBuffer::Pages::kPlain,
               RawBuffer::Start::kUnset) {}
  BoundedList(BoundedList&&) = default;
  BoundedList& operator=(BoundedList&&) = default;
  ~BoundedList() { items_.setWrittenCount(std::max(longest_, size_)); }

  void push_back(T v) { items_[size_++] = v; }
  void resize(size_t n) {  // shrinking only
    longest_ = std::max(longest_, size_);
    size_ = n;
  }
  size_t size() const { return size_; }
  T* data() const { return items_.get(); }
  T& operator[](size_t i) const { return items_[i]; }

 private:
  BigBuffer<T> items_;
  size_t size_ = 0;
  size_t longest_ = 0;
};

}  // namespace wup
