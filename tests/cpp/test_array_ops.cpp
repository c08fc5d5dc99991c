// The operations behind the wup package's array interface.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "codec/image_codec.h"
#include "codec/stream_header.h"
#include "python/array_ops.h"

namespace wup {
namespace {

// Checks header reading, the reduction of raw pixel arrays to images, encoding straight from such
// arrays, and the squared error. Images made here go through encodeImage, and the resulting bytes
// are altered or cut before streamInfo reads them. The direct encoder is held to the two-step
// route of imageFromPixels followed by encodeImage.
Image makeImage(int32_t width, int32_t height, int32_t channels) {
  Image img{width, height, channels, {}};
  for (int32_t i = 0; i < width * height * channels; ++i) img.samples.push_back(uint8_t(i * 37));
  return img;
}

TEST(StreamInfo, ChannelsComeFromTheColourFlagOfTheFirstBytes) {
  for (int32_t channels : {1, 3}) {
    ByteBuffer stream = encodeImage(makeImage(70, 40, channels), 85);
    // Swaps the two valid counts, 1 to 3 and 3 to 1, so the byte is plausible but wrong.
    stream[13] = uint8_t(4 - channels);  // the header's channels byte is not what counts
    EXPECT_EQ(streamInfo(stream.data(), stream.size()).channels, channels);
    // The header and eight payload bytes must be enough to give every field.
    const StreamHeader head = streamInfo(stream.data(), kHeaderSize + 8);
    EXPECT_EQ(head.channels, channels);
    EXPECT_EQ(head.width, 70u);
    EXPECT_EQ(head.height, 40u);
    EXPECT_EQ(head.quality, 85);
    EXPECT_EQ(decodeImage(stream).channels, channels);
  }
  // A payload-less stream reads as zero bytes: grey, as decodeImage decodes it.
  ByteBuffer bare = encodeImage(makeImage(3, 3, 3), 85);
  bare.resize(kHeaderSize);
  EXPECT_EQ(streamInfo(bare.data(), bare.size()).channels, 1);
}

TEST(StreamInfo, RefusesWhatTheDecoderRefuses) {
  const ByteBuffer stream = encodeImage(makeImage(8, 8, 1), 85);
  // Thirteen bytes stop just short of the channels byte at index 13.
  EXPECT_THROW(streamInfo(stream.data(), 13), std::runtime_error);
  ByteBuffer bad = stream;
  bad[0] = 'X';
  EXPECT_THROW(streamInfo(bad.data(), bad.size()), std::runtime_error);
}

TEST(ImageFromPixels, ReducesComponentsLikeImageFiles) {
  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8};
  const Image rgb = imageFromPixels(rgba.data(), 1, 2, 4);
  EXPECT_EQ(rgb.channels, 3);
  EXPECT_EQ(rgb.samples, (Samples{1, 2, 3, 5, 6, 7}));
  // The same eight bytes, now four pixels of two components: the second of each pair is dropped.
  const Image grey = imageFromPixels(rgba.data(), 2, 2, 2);
  EXPECT_EQ(grey.channels, 1);
  EXPECT_EQ(grey.samples, (Samples{1, 3, 5, 7}));
}

TEST(EncodePixels, GivesTheStreamOfTheReducedImage) {
  for (int64_t components : {1, 2, 3, 4}) {
    std::vector<uint8_t> pixels(size_t(37 * 21 * components));
    // The i / 37 term shifts the pattern as it goes, so misplaced rows or components show up in
    // the stream.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / 37);
    EXPECT_EQ(encodePixels(pixels.data(), 21, 37, components, 85),
              encodeImage(imageFromPixels(pixels.data(), 21, 37, components), 85))
        << components << " components";
  }
  const uint8_t px = 0;
  EXPECT_THROW(encodePixels(&px, 0, 1, 1, 85), std::invalid_argument);
  EXPECT_THROW(encodePixels(&px, 1, 1, 5, 85), std::invalid_argument);
}

TEST(ImageFromPixels, RefusesSizesTheCodecCannotHold) {
  const uint8_t px = 0;
  EXPECT_THROW(imageFromPixels(&px, 1, 1, 5), std::invalid_argument);
  EXPECT_THROW(imageFromPixels(&px, 0, 1, 1), std::invalid_argument);
  // Each side fits an int32_t, but the product 2,178,000,000 exceeds 2,147,483,647. Only one byte
  // backs the pointer, so sizes must be refused before pixels are read.
  EXPECT_THROW(imageFromPixels(&px, 33000, 66000, 1), std::invalid_argument);
  EXPECT_THROW(imageFromPixels(&px, 1, int64_t(1) << 31, 1), std::invalid_argument);
}

TEST(SquaredError, SumsOverAllSamples) {
  const std::vector<uint8_t> a = {0, 255, 10}, b = {255, 0, 13};
  // The differences are -255, 255 and -3; subtracting in uint8_t would wrap and give a smaller
  // sum.
  EXPECT_EQ(squaredError(a.data(), b.data(), 3), 2u * 65025u + 9u);
  EXPECT_EQ(squaredError(a.data(), a.data(), 3), 0u);
}

}  // namespace
}  // namespace wup
