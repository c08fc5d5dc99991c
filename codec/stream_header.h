// The 14-byte stream header and the numbers both directions derive from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/format.h"
#include "codec/image.h"
#include "codec/range_coder.h"

namespace wup {

constexpr const char* kErrTooSmall = "decodeImage: too small";
constexpr const char* kErrBadMagic = "decodeImage: bad magic (expect NC09)";
constexpr const char* kErrDecodeBadSize = "decodeImage: bad size";

struct StreamHeader {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t quality = 0;
  uint8_t channels = 0;
};

inline uint32_t readLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends magic and the four fields, little-endian.
void writeStreamHeader(ByteBuffer& out, const StreamHeader& header);

// What every encoder writes first: the header of a width x height image of `channels` (1 or 3)
// at `quality` (0..100) appended to `room` (empty, perhaps with capacity reserved for the
// stream), then, with the fresh `model`, the colour flag and, for colour, the chroma-resolution
// flag. The planes follow through the returned encoder.
RangeEncoder startStream(ByteBuffer room, int32_t width, int32_t height, int32_t quality,
                         int32_t channels, bool fullChroma, ProbabilityModel& model);

// Checks length, magic, width and height in that order and throws the decoder's messages.
StreamHeader parseStreamHeader(const uint8_t* data, size_t size);

// True when a padded plane of this image size has at most 2^31 - 1 samples, so that plane
// sizes and positions fit the signed 32-bit arithmetic of the codec.
bool paddedSizeFits(int64_t width, int64_t height);

// What a decoder derives from a stream's header.
struct StreamGeometry {
  int32_t width;
  int32_t height;
  int32_t paddedWidth;
  int32_t paddedHeight;
  float step;
};

// parseStreamHeader, then refuses sizes whose padded plane would not fit 32-bit positions
// (kErrDecodeBadSize), then the padded sizes and the step of the header's quality.
StreamGeometry readStreamGeometry(const uint8_t* data, size_t size);

}  // namespace wup
