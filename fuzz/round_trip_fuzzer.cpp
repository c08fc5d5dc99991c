// Builds a small image from the input, encodes it twice and decodes it: encoding must be
// deterministic, the header must state the image, and the decoded image must have its size
// and channels.
//
// Input: byte 0 and 1 width - 1, byte 2 and 3 height - 1 (each modulo kMaxSide), byte 4 bit 0
// colour, bit 1 smooth filling, bit 2 extreme quality, bits 3-4 the encoder's effort (3 runs the
// highest); byte 5 quality as a signed byte (so
// out-of-range qualities are tried too), or with bit 2 the smallest or largest int32 by its
// lowest bit; byte 6 run length of the smooth filling; the rest are the samples, repeated.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>

#include "codec/image_codec.h"
#include "codec/stream_header.h"
#include "codec/tuned_encoder.h"
#include "fuzz/fuzz_support.h"

using namespace wup;

namespace {

constexpr int32_t kMaxSide = 200;
constexpr size_t kControlBytes = 7;

Image buildImage(const uint8_t* data, size_t size, int32_t& quality) {
  Image image;
  image.width = 1 + (data[0] | data[1] << 8) % kMaxSide;
  image.height = 1 + (data[2] | data[3] << 8) % kMaxSide;
  image.channels = data[4] & 1 ? 3 : 1;
  const bool smooth = data[4] & 2;
  quality = int8_t(data[5]);
  if (data[4] & 4)
    quality =
        data[5] & 1 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
  const size_t run = smooth ? 1 + data[6] : 1;
  const uint8_t* body = data + kControlBytes;
  const size_t bodySize = size - kControlBytes;
  image.samples.resize(size_t(image.width) * image.height * image.channels);
  for (size_t i = 0; i < image.samples.size(); ++i) {
    image.samples[i] = bodySize ? body[(i / run) % bodySize] : 0;
  }
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  int32_t quality = 0;
  const Image image = buildImage(data, size, quality);

  const int32_t effort = std::min<int32_t>(data[4] >> 3 & 3, kMaxEffort);
  const ByteBuffer stream = encodeImageAtEffort(image, quality, effort);
  WUP_FUZZ_CHECK(encodeImageAtEffort(image, quality, effort) == stream);

  WUP_FUZZ_CHECK(stream.size() > kHeaderSize);
  const StreamHeader h = parseStreamHeader(stream.data(), stream.size());
  WUP_FUZZ_CHECK(int32_t(h.width) == image.width && int32_t(h.height) == image.height);
  WUP_FUZZ_CHECK(h.quality == clampQuality(quality));
  WUP_FUZZ_CHECK(h.channels == image.channels);
  WUP_FUZZ_CHECK(stream[kHeaderSize] == 0);  // the range coder's first byte

  const Image decoded = decodeImage(stream);
  WUP_FUZZ_CHECK(decoded.width == image.width && decoded.height == image.height);
  WUP_FUZZ_CHECK(decoded.channels == image.channels);
  WUP_FUZZ_CHECK(decoded.samples.size() == image.samples.size());
  return 0;
}
