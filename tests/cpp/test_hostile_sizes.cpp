// Streams and images whose sizes the machine cannot hold, and payloads that announce more
// than any encoder writes: every call ends at once in an error, never in a huge allocation.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"

namespace wup {
namespace {

double physicalMemory() {
  return double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
}

bool exceedsMemory(int64_t width, int64_t height) {
  const int64_t wp = (width + 63) / 64 * 64, hp = (height + 63) / 64 * 64;
  return double(wp) * double(hp) * kWorkingBytesPerPixel > physicalMemory();
}

// A small valid stream's payload under a header that declares another size.
ByteBuffer withSize(uint32_t width, uint32_t height, int channels = 1) {
  Image tiny{1, 1, channels, Samples(size_t(channels), 200)};
  ByteBuffer stream = encodeImage(tiny, 85);
  ByteBuffer header;
  writeStreamHeader(header, {width, height, 85, uint8_t(channels)});
  std::copy(header.begin(), header.end(), stream.begin());
  return stream;
}

std::string decodeOutcome(const ByteBuffer& stream) {
  try {
    const Image image = decodeImage(stream);
    return "image " + std::to_string(image.width) + "x" + std::to_string(image.height);
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(HostileSizes, PlanesBeyondThirtyTwoBitsAreRefusedAsBadSize) {
  const uint32_t kMax = 2147483647;
  for (const auto& [w, h] :
       {std::pair{kMax, kMax}, {kMax, 1u}, {1u, kMax}, {65536u, 65536u}, {46337u, 46336u}}) {
    const ByteBuffer stream = withSize(w, h);
    EXPECT_EQ(decodeOutcome(stream), kErrDecodeBadSize) << w << " x " << h;
    const ByteBuffer headerOnly(stream.begin(), stream.begin() + kHeaderSize);
    EXPECT_EQ(decodeOutcome(headerOnly), kErrDecodeBadSize) << w << " x " << h;
  }
}

TEST(HostileSizes, StreamBeyondPhysicalMemoryFailsAsAllocationFailure) {
  // 46336 x 46336 is the largest square whose padded plane fits 32-bit positions.
  if (!exceedsMemory(46336, 46336)) GTEST_SKIP() << "this machine could decode it";
  for (int channels : {1, 3}) {
    const ByteBuffer stream = withSize(46336, 46336, channels);
    EXPECT_EQ(decodeOutcome(stream), "bad_alloc");
    EXPECT_EQ(decodeOutcome(ByteBuffer(stream.begin(), stream.begin() + kHeaderSize)), "bad_alloc");
  }
  EXPECT_EQ(decodeOutcome(withSize(33554368, 64)), "bad_alloc");  // widest plane of 64 rows
}

TEST(HostileSizes, StreamThatFitsDecodesToItsSizeHoweverShortThePayload) {
  // The payload of a 1 x 1 stream runs out long before the planes end: the rest reads as 0.
  EXPECT_EQ(decodeOutcome(withSize(1500, 700)), "image 1500x700");
  EXPECT_EQ(decodeOutcome(withSize(300, 1000, 3)), "image 300x1000");
  const ByteBuffer colour = withSize(130, 129, 3);
  const Image image = decodeImage(colour);
  EXPECT_EQ(image.channels, 3);
  EXPECT_EQ(image.samples.size(), size_t(130) * 129 * 3);
}

TEST(HostileSizes, ImageBeyondPhysicalMemoryIsRefusedBeforeAnyPixelIsRead) {
  // The smallest grey square whose working memory exceeds the machine, its samples in address
  // space that may not be read: the refusal must come first. (The samples cost no memory.)
  int32_t side = 64;
  while (!exceedsMemory(side, side)) side += 64;
  const size_t bytes = size_t(side) * size_t(side);
  void* samples = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  ASSERT_NE(samples, MAP_FAILED);
  const ImageView huge(side, side, 1, static_cast<const uint8_t*>(samples), bytes);
  EXPECT_THROW(encodeImage(huge, 85), std::bad_alloc);
  munmap(samples, bytes);
}

TEST(HostileSizes, ImagesWhoseSamplesDoNotMatchTheirSizeAreRefused) {
  const Image cases[] = {
      {2147483647, 1, 1, {}},  // padded width beyond 32 bits
      {46336, 46336, 1, {}},   // samples missing
      {3, 2, 3, Samples(17, 0)},
      {3, 2, 1, Samples(7, 0)},
  };
  for (const Image& image : cases) {
    try {
      encodeImage(image, 85);
      ADD_FAILURE() << image.width << " x " << image.height << " encoded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), kErrEncodeBadSize);
    }
  }
}

// A grey stream of the given size whose first plane announces top bit plane `top`.
ByteBuffer streamWithTopBitPlane(int top) {
  RangeEncoder enc;
  ProbabilityModel model;
  enc.encodeBit(model, kSlotColourFlag, 0);
  encodeTopBitPlane(enc, model, top);
  enc.flush();
  ByteBuffer stream;
  writeStreamHeader(stream, {64, 64, 85, 1});
  stream.insert(stream.end(), enc.output().begin(), enc.output().end());
  return stream;
}

TEST(HostileSizes, TopBitPlaneBeyondThirtyTwoBitValuesIsRefused) {
  // 30 comes from no encoder, but its values still fit 32 bits: the stream decodes.
  EXPECT_EQ(decodeOutcome(streamWithTopBitPlane(30)), "image 64x64");
  EXPECT_EQ(decodeOutcome(streamWithTopBitPlane(31)), kErrBadTopBitPlane);
  EXPECT_EQ(decodeOutcome(streamWithTopBitPlane(1000000)), kErrBadTopBitPlane);
  // An empty payload reads as zero bytes, which announce 2^23 - 1.
  ByteBuffer empty;
  writeStreamHeader(empty, {4000, 3000, 85, 3});
  EXPECT_EQ(decodeOutcome(empty), kErrBadTopBitPlane);
}

}  // namespace
}  // namespace wup
