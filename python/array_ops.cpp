/*
 * Turns raw 8-bit pixel arrays into codec streams, and answers small questions about streams and
 * sample arrays. The shorter encodePixels overloads fill in effort and context and end in the one
 * taking a CodecContext, which does the work. There, 2- and 4-component pixels first become a
 * reduced Image through imageFromPixels, while grey and RGB go to the encoder as a view of the
 * caller's memory. Both routes pass checkPixels before a size is narrowed to 32 bits.
 */
#include "python/array_ops.h"

#include <stdexcept>
#include <string>

#include "codec/image_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"
#include "codec/tuned_encoder.h"
#include "imageio/image_file.h"

namespace wup {

namespace {

// Takes 64-bit sizes so that a huge dimension is judged by its real value; the int32_t casts in
// the callers rely on this check having run.
void checkPixels(int64_t height, int64_t width, int64_t components) {
  if (components < 1 || components > 4) {
    throw std::invalid_argument("expected 1 to 4 components per pixel, got " +
                                std::to_string(components));
  }
  if (height < 1 || width < 1) throw std::invalid_argument("expected a non-empty image");
  if (!paddedSizeFits(width, height)) {
    throw std::invalid_argument(kErrPixelsTooLarge + std::to_string(height) + "x" +
                                std::to_string(width));
  }
}

}  // namespace

Image imageFromPixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components) {
  checkPixels(height, width, components);
  return reduceChannels(pixels, int32_t(width), int32_t(height), int32_t(components));
}

ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality) {
  return encodePixels(pixels, height, width, components, quality, kEffortSpecified);
}

ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality, int32_t effort) {
  // One thread, and working memory that ends with the call.
  CodecContext context(1);
  return encodePixels(pixels, height, width, components, quality, effort, context);
}

ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality, int32_t effort, CodecContext& context) {
  if (effort < kEffortSpecified || effort > kMaxEffort) {
    throw std::invalid_argument("expected an effort from 0 to " + std::to_string(kMaxEffort) +
                                ", got " + std::to_string(effort));
  }
  const BufferScope scope(&context.buffers());  // for every effort, and a reduced copy's memory
  if (components != 1 && components != 3) {
    return encodeImageAtEffort(imageFromPixels(pixels, height, width, components), quality,
                               effort, context);
  }
  // Grey and RGB pixels are encoded where they lie.
  checkPixels(height, width, components);
  // Multiplied as size_t: 50000 x 50000 x 1 is 2500000000, more than int32_t holds.
  const size_t count = size_t(height) * size_t(width) * size_t(components);
  return encodeImageAtEffort(
      ImageView(int32_t(width), int32_t(height), int32_t(components), pixels, count), quality,
      effort, context);
}

StreamHeader streamInfo(const uint8_t* data, size_t size) {
  StreamHeader header = parseStreamHeader(data, size);
  // The colour flag is the payload's first bit; decodeImage reads it the same way.
  RangeDecoder dec(data + kHeaderSize, size - kHeaderSize);
  // A fresh model, because this bit is decoded before anything else has adapted it.
  ProbabilityModel model;
  header.channels = dec.decodeBit(model, kSlotColourFlag) ? 3 : 1;
  return header;
}

uint64_t squaredError(const uint8_t* a, const uint8_t* b, size_t n) {
  uint64_t sum = 0;  // each term <= 65025, so 2^64 covers more than 2^47 samples
  for (size_t i = 0; i < n; ++i) {
    // For 10 against 250, d is -240 and adds 57600; swapping a and b gives the same.
    const int32_t d = int32_t(a[i]) - int32_t(b[i]);
    sum += uint64_t(d * d);
  }
  return sum;
}

}  // namespace wup
