/*
 * Encodes synthetic pictures with the tuned encoder, decodes them with the ordinary decoder, and
 * compares bytes and PSNR with what encodeImage gives. The byte comparisons demand repeatable
 * streams that don't depend on the thread count; the PSNR comparisons demand a real gain over the
 * reference at equal or smaller size. The last tests cover the effort argument at its reference
 * value and outside its range, and an image with a bad channel count.
 */
#include "codec/tuned_encoder.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "codec/codec_context.h"
#include "codec/image_codec.h"
#include "codec/stream_header.h"
#include "tests/cpp/test_support.h"

using namespace wup;
using wup::testing::makePicture;
using wup::testing::psnr;

namespace {

struct Case {
  int32_t width, height, channels, quality;
  ChromaChoice chroma;
};

// Sizes on and off multiples of 64, both chroma resolutions, the ends of the quality scale.
const Case kCases[] = {
    {1, 1, 3, 85, ChromaChoice::kByCost},   {1, 1, 1, 0, ChromaChoice::kByCost},
    {65, 65, 1, 100, ChromaChoice::kByCost}, {100, 37, 3, 50, ChromaChoice::kHalf},
    {64, 128, 3, 100, ChromaChoice::kFull},  {130, 70, 3, 20, ChromaChoice::kByCost},
    {200, 96, 3, 85, ChromaChoice::kByCost},
};

TEST(TunedEncoder, StreamsDecodeToTheImageAndAreDeterministic) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << "x" << c.channels << " q"
                                    << c.quality);
    const Image image = makePicture(c.width, c.height, c.channels, 3);
    // Starts at 1 because the reference effort is compared with encodeImage in its own test.
    for (int32_t effort = 1; effort <= kMaxEffort; ++effort) {
      TunedSettings settings;
      settings.effort = effort;
      settings.chroma = c.chroma;
      const ByteBuffer stream = encodeImageTuned(image, c.quality, settings);
      EXPECT_EQ(encodeImageTuned(image, c.quality, settings), stream);
      for (const int threads : {2, 3, 8}) {  // fewer workers than planes, as many, more
        CodecContext context(threads);
        EXPECT_EQ(encodeImageTuned(image, c.quality, settings, context), stream) << threads;
      }
      const StreamHeader h = parseStreamHeader(stream.data(), stream.size());
      EXPECT_EQ(h.quality, c.quality);
      const Image decoded = decodeImage(stream);
      ASSERT_EQ(decoded.width, c.width);
      ASSERT_EQ(decoded.height, c.height);
      ASSERT_EQ(decoded.channels, c.channels);
      // Halved chroma loses colour detail whatever the quality, so the 40 dB floor applies only to
      // the 65x65 grey and 64x128 full-chroma cases.
      if (c.quality == 100 && c.chroma != ChromaChoice::kHalf) {
        EXPECT_GT(psnr(image, decoded), 40.0);
      }
    }
  }
}

TEST(TunedEncoder, MorePsnrThanTheReferenceForNoMoreBytes) {
  const Image image = makePicture(192, 160, 3, 9);
  const ByteBuffer reference = encodeImage(image, 85);
  const ByteBuffer tuned = encodeImageAtEffort(image, 85, kDefaultEffort);
  const double tunedPsnr = psnr(image, decodeImage(tuned));
  EXPECT_GT(tunedPsnr, psnr(image, decodeImage(reference)));
  // The reference needs a higher quality, and more bytes, to reach that PSNR.
  int32_t q = 85;
  while (q < 100 && psnr(image, decodeImage(encodeImage(image, q))) < tunedPsnr) ++q;
  // The search stops at quality 100 even if the reference is still short of tunedPsnr, so q is
  // always a valid quality here.
  EXPECT_LT(tuned.size(), encodeImage(image, q).size());
}

// Low-contrast texture, which the decoder's post-filter smooths: coding what the filter takes
// away on top of the samples brings its output nearer the original, in grey and in colour.
TEST(TunedEncoder, CompensatingThePostFilterRaisesTopQuality) {
  for (const int32_t channels : {1, 3}) {
    SCOPED_TRACE(channels);
    Image image = makePicture(130, 96, channels, 5);
    for (size_t i = 0; i < image.samples.size(); ++i) {
      // Squeezes samples into 120 to 128: a sample of 200 becomes 120 + 200 % 9 = 122.
      image.samples[i] = uint8_t(120 + image.samples[i] % 9);
    }
    TunedSettings plain, compensated;
    // Only plain is changed; compensated keeps the default strength, so the PSNR gap comes from
    // compensation alone.
    plain.compensation = 0.0;
    const double without = psnr(image, decodeImage(encodeImageTuned(image, 100, plain)));
    const double with = psnr(image, decodeImage(encodeImageTuned(image, 100, compensated)));
    EXPECT_GT(with, without + 1.0);
  }
}

TEST(TunedEncoder, EffortZeroIsTheReferenceEncoder) {
  const Image image = makePicture(70, 50, 3, 2);
  EXPECT_EQ(encodeImageAtEffort(image, 60, kEffortSpecified), encodeImage(image, 60));
}

TEST(TunedEncoder, RefusesWhatTheReferenceRefusesAndBadEfforts) {
  Image bad = makePicture(8, 8, 3);
  bad.channels = 2;
  // EXPECT_THROW checks only the type, so the inner handler compares the message and rethrows for
  // the outer check to see.
  EXPECT_THROW(
      {
        try {
          encodeImageAtEffort(bad, 85, 1);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), kErrEncodeBadChannels);
          throw;
        }
      },
      std::runtime_error);
  const Image image = makePicture(8, 8, 1);
  // std::invalid_argument is a logic_error, not a runtime_error, so a bad effort can't pass for a
  // refused image.
  EXPECT_THROW(encodeImageAtEffort(image, 85, kMaxEffort + 1), std::invalid_argument);
  EXPECT_THROW(encodeImageAtEffort(image, 85, -1), std::invalid_argument);
}

}  // namespace
