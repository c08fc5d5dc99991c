// Shared records of the codec: an 8-bit image and a byte buffer.
#pragma once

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

}  // namespace wup
