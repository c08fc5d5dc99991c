// Shared records of the codec: an 8-bit image and a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace wup {

using ByteBuffer = std::vector<uint8_t>;

// Arrays of at least this many bytes are mapped from the system and unmapped when released:
// their memory goes back at once, whichever thread releases them. The heap serves smaller ones,
// reusing their pages from call to call; larger ones it may keep in the arena of the thread that
// made them after they are freed (its mapping threshold rises to 32 MiB as it sees large blocks
// freed), and a decoded image is often freed on another thread.
constexpr size_t kMappedArraysFrom = size_t(32) << 20;
void* mapArrayMemory(size_t bytes);  // throws std::bad_alloc
void unmapArrayMemory(void* p, size_t bytes) noexcept;

// An allocator whose elements made without a value are left unset, so that sizing a vector
// does not clear it first. The codec sizes an image's samples and then writes every one of
// them; clearing them beforehand cost a few percent of decoding a colour image.
template <class T>
struct UnsetWhenSized {
  using value_type = T;
  UnsetWhenSized() = default;
  template <class U>
  UnsetWhenSized(const UnsetWhenSized<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n >= kMappedArraysFrom / sizeof(T)) {
      if (n > ~size_t(0) / sizeof(T)) throw std::bad_alloc();
      return static_cast<T*>(mapArrayMemory(n * sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n >= kMappedArraysFrom / sizeof(T)) return unmapArrayMemory(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const UnsetWhenSized<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const UnsetWhenSized<U>&) const noexcept {
    return false;
  }
};

// The samples of an image: resize() leaves new ones unset (assign() and the like set them).
using Samples = std::vector<uint8_t, UnsetWhenSized<uint8_t>>;

// Samples are interleaved per pixel, rows from the top, no gap between rows.
// An Image without samples stands for "nothing loaded".
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 1;
  Samples samples;
};

// The same fields over samples held elsewhere (an Image, or a caller's pixel buffer that needs
// no copy), for reading.
struct ImageView {
  ImageView(int32_t w, int32_t h, int32_t c, const uint8_t* data, size_t count)
      : width(w), height(h), channels(c), samples(data), sampleCount(count) {}
  ImageView(const Image& image)  // implicit: an Image is read through a view
      : ImageView(image.width, image.height, image.channels, image.samples.data(),
                  image.samples.size()) {}

  int32_t width, height, channels;
  const uint8_t* samples;
  size_t sampleCount;
};

// An image's empty samples made n bytes long and left unset, for a writer that sets every one:
// the memory is taken the way the codec takes its large arrays.
void resizeEmptyForImage(Samples& v, size_t n);

}  // namespace wup
