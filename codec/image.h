// Shared records of the codec: an 8-bit image and a byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wup {

using ByteBuffer = std::vector<uint8_t>;

// Samples are interleaved per pixel, rows from the top, no gap between rows.
// An Image without samples stands for "nothing loaded".
struct Image {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 1;
  std::vector<uint8_t> samples;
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

}  // namespace wup
