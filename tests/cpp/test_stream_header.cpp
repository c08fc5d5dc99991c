/*
 * Checks the 14-byte stream header in both directions: the exact bytes writeStreamHeader produces,
 * and the fields or the error text parseStreamHeader gives back. The suite also pins the
 * arithmetic around it, from quality to quantiser step and from a picture side to its multiple of
 * 64. The refusal cases copy one good header and spoil a byte or two, so a message can be traced
 * to the field that caused it.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "codec/stream_header.h"

namespace wup {
namespace {

TEST(StreamHeader, BytesOf640x480ColourAtQuality85) {
  ByteBuffer out;
  writeStreamHeader(out, {640, 480, 85, 3});
  // Width and height are little-endian 32-bit values: 640 is 0x280, stored as 80 02 00 00. Quality
  // (0x55 is 85) and the channel count take one byte each.
  const ByteBuffer expected = {0x4E, 0x43, 0x30, 0x39, 0x80, 0x02, 0x00, 0x00,
                               0xE0, 0x01, 0x00, 0x00, 0x55, 0x03};
  EXPECT_EQ(out, expected);
  const StreamHeader h = parseStreamHeader(out.data(), out.size());
  EXPECT_EQ(h.width, 640u);
  EXPECT_EQ(h.height, 480u);
  EXPECT_EQ(h.quality, 85);
  EXPECT_EQ(h.channels, 3);
}

TEST(StreamHeader, StepPerQuality) {
  struct Case {
    int quality;
    float step;
  };
  // The step falls by 0.7 per quality point, so 85 gives 71 - 59.5 = 11.5. Qualities outside 0 to
  // 100 get the step of the nearer end.
  const Case cases[] = {{0, 71.0f},   {50, 36.0f},  {75, 18.5f},   {85, 11.5f},  {90, 8.0f},
                        {99, 1.7f},   {100, 1.0f},  {101, 1.0f},   {255, 1.0f},  {300, 1.0f},
                        {-5, 71.0f}};
  for (const Case& c : cases) {
    EXPECT_EQ(quantiserStep(c.quality), c.step) << "quality " << c.quality;
  }
}

TEST(StreamHeader, PaddedSizes) {
  EXPECT_EQ(paddedSize(1), 64);
  EXPECT_EQ(paddedSize(64), 64);
  EXPECT_EQ(paddedSize(65), 128);
  EXPECT_EQ(paddedSize(1080), 1088);
  EXPECT_TRUE(paddedSizeFits(46336, 46336));  // 2147024896 samples
  // 46337 pads to 46400, and 46400 x 46336 = 2149990400 exceeds 2^31 - 1.
  EXPECT_FALSE(paddedSizeFits(46337, 46336));
  EXPECT_FALSE(paddedSizeFits(65536, 32768));  // exactly 2^31 samples
  EXPECT_FALSE(paddedSizeFits(32768, 65473));  // pads to 65536 rows: 2^31 again
  EXPECT_TRUE(paddedSizeFits(65536, 32704));
  EXPECT_FALSE(paddedSizeFits(2147483647, 1));
  EXPECT_FALSE(paddedSizeFits(65536, 65536));
  EXPECT_FALSE(paddedSizeFits(0, 5));
}

std::string refusal(const ByteBuffer& b) {
  try {
    parseStreamHeader(b.data(), b.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

TEST(StreamHeader, RefusalsInDecoderOrder) {
  ByteBuffer good;
  writeStreamHeader(good, {1, 1, 85, 1});
  EXPECT_EQ(refusal(good), "accepted");

  // One byte short of a header. The magic is wrong as well, so this also shows that length is
  // tested first.
  EXPECT_EQ(refusal(ByteBuffer(13, 0)), kErrTooSmall);
  EXPECT_EQ(refusal(ByteBuffer(10, 'N')), kErrTooSmall);
  ByteBuffer magic = good;
  magic[3] = 0x38;
  EXPECT_EQ(refusal(magic), kErrBadMagic);
  magic[6] = 0;  // magic is checked before the size
  EXPECT_EQ(refusal(magic), kErrBadMagic);
  ByteBuffer w0 = good;
  // The width is 1, so clearing its lowest byte makes it 0.
  w0[4] = 0;
  EXPECT_EQ(refusal(w0), kErrDecodeBadSize);
  ByteBuffer wTop = good;
  wTop[7] = 0x80;
  EXPECT_EQ(refusal(wTop), kErrDecodeBadSize);
  ByteBuffer h0 = good;
  h0[8] = 0;
  EXPECT_EQ(refusal(h0), kErrDecodeBadSize);
  ByteBuffer hTop = good;
  hTop[11] = 0xFF;
  EXPECT_EQ(refusal(hTop), kErrDecodeBadSize);
  ByteBuffer maxOk = good;
  // Width 0x7FFFFFFF parses although paddedSizeFits refuses 2147483647 x 1: parsing does not apply
  // the padded limit.
  maxOk[4] = maxOk[5] = maxOk[6] = 0xFF;
  maxOk[7] = 0x7F;
  EXPECT_EQ(refusal(maxOk), "accepted");
}

}  // namespace
}  // namespace wup
