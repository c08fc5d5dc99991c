#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/image_kernels.h"
#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"
#include "test_support.h"

namespace wup {
namespace {

// Returns the refusal's message, or "accepted" when encoding succeeds, so an unexpected success
// shows up as a mismatch. Only std::runtime_error is turned into text; std::bad_alloc passes
// through and fails the calling test.
std::string encodeError(const Image& img) {
  try {
    encodeImage(img, 85);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

// The decoding counterpart of encodeError, with the same limits on what it catches.
std::string decodeError(const ByteBuffer& stream) {
  try {
    decodeImage(stream);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "accepted";
}

// Gives every sample the same value. With a zero or negative dimension the samples stay empty,
// because a negative number converted to size_t would ask for an enormous vector.
Image blank(int32_t w, int32_t h, int32_t c, uint8_t value = 0) {
  Image img;
  img.width = w;
  img.height = h;
  img.channels = c;
  if (w > 0 && h > 0 && c > 0) img.samples.assign(size_t(w) * h * c, value);
  return img;
}

TEST(EncodeImage, Refusals) {
  EXPECT_EQ(encodeError(blank(0, 5, 1)), kErrEncodeBadSize);
  EXPECT_EQ(encodeError(blank(5, 0, 3)), kErrEncodeBadSize);
  EXPECT_EQ(encodeError(blank(-3, 5, 1)), kErrEncodeBadSize);
  // Both the width and the channel count are invalid here, so the message reveals which check runs
  // first.
  EXPECT_EQ(encodeError(blank(0, 5, 4)), kErrEncodeBadSize) << "size is checked first";
  EXPECT_EQ(encodeError(blank(5, 5, 2)), kErrEncodeBadChannels);
  EXPECT_EQ(encodeError(blank(5, 5, 4)), kErrEncodeBadChannels);
  // Leaves 24 samples for a 5 x 5 grey image, one fewer than its size calls for.
  Image shortSamples = blank(5, 5, 1);
  shortSamples.samples.pop_back();
  EXPECT_EQ(encodeError(shortSamples), kErrEncodeBadSize);
  Image huge = blank(1, 1, 1);
  huge.width = 2147483647;  // padding would overflow the plane arithmetic
  EXPECT_EQ(encodeError(huge), kErrEncodeBadSize);
}

// The two leading flags of a stream: colour and, for colour, full-resolution chroma.
std::pair<int, int> flags(const ByteBuffer& stream) {
  RangeDecoder dec(stream.data() + kHeaderSize, stream.size() - kHeaderSize);
  ProbabilityModel model;
  const int colour = dec.decodeBit(model, kSlotColourFlag);
  // The second flag is read only after a colour flag of 1, with the same decoder and model, since
  // each decoded bit depends on the state left by the previous one. Grey streams have no such flag
  // and report -1.
  return {colour, colour ? dec.decodeBit(model, kSlotChromaFlag) : -1};
}

TEST(EncodeImage, ChromaResolutionChoice) {
  EXPECT_EQ(flags(encodeImage(blank(1, 1, 3, 200), 85)), std::make_pair(1, 0));
  EXPECT_EQ(flags(encodeImage(blank(64, 128, 3, 77), 85)), std::make_pair(1, 0));
  EXPECT_EQ(flags(encodeImage(blank(64, 64, 1, 77), 85)), std::make_pair(0, -1));
  Image checker = blank(64, 64, 3);
  // The width is even, so each row starts with 0 and the pattern is columns of 0 and 200 rather
  // than a checkerboard. Left neighbours differ by 200 and upper ones by 0, far above the limit
  // tested below.
  for (size_t i = 0; i < checker.samples.size(); ++i) checker.samples[i] = ((i / 3) % 2) * 200;
  EXPECT_EQ(flags(encodeImage(checker, 85)), std::make_pair(1, 1));

  // Columns of grey 100 and 120 in turn: every pixel differs by 20 from its left neighbour and
  // by 0 from the one above, a measure of exactly 10, which keeps half resolution. One pixel
  // brighter by 1 adds 4 to the sum, and the measure just above 10 takes full resolution.
  Image stripes = blank(64, 64, 3);
  for (size_t i = 0; i < stripes.samples.size(); ++i) stripes.samples[i] = (i / 3) % 2 ? 120 : 100;
  EXPECT_EQ(detailMeasure(stripes), 10.0f);
  EXPECT_EQ(flags(encodeImage(stripes, 85)), std::make_pair(1, 0));
  // The column matters. Raising a 120 widens its differences to the left and right from 20 to 21
  // and those above and below from 0 to 1, which makes the 4. Raising a 100 would narrow the two
  // side differences by 1 each and cancel the gain.
  const size_t bright = (size_t(10) * 64 + 11) * 3;  // column 11 holds 120
  for (size_t c = 0; c < 3; ++c) stripes.samples[bright + c] = 121;
  EXPECT_GT(detailMeasure(stripes), 10.0f);
  EXPECT_EQ(flags(encodeImage(stripes, 85)), std::make_pair(1, 1));
}

TEST(EncodeImage, HeaderAndQualityClamping) {
  const Image img = testing::makePicture(63, 65, 3);
  const ByteBuffer s = encodeImage(img, 85);
  const StreamHeader h = parseStreamHeader(s.data(), s.size());
  EXPECT_EQ(h.width, 63u);
  EXPECT_EQ(h.height, 65u);
  EXPECT_EQ(h.quality, 85);
  EXPECT_EQ(h.channels, 3);
  EXPECT_EQ(s[kHeaderSize], 0) << "first payload byte";

  ByteBuffer low = encodeImage(img, -5), zero = encodeImage(img, 0);
  // Whole streams are compared, so the clamped quality must govern the payload as well as the
  // header byte.
  EXPECT_EQ(low, zero);
  EXPECT_EQ(low[12], 0);
  ByteBuffer high = encodeImage(img, 300), hundred = encodeImage(img, 100);
  EXPECT_EQ(high, hundred);
  EXPECT_EQ(high[12], 100);
  EXPECT_EQ(encodeImage(img, 85), s) << "encoding is deterministic";
}

TEST(DecodeImage, Refusals) {
  ByteBuffer s = encodeImage(blank(8, 8, 1, 90), 85);
  EXPECT_EQ(decodeError(ByteBuffer(s.begin(), s.begin() + 13)), kErrTooSmall);
  ByteBuffer magic = s;
  magic[3] = 0x38;
  EXPECT_EQ(decodeError(magic), kErrBadMagic);
  ByteBuffer w0 = s;
  // The width is stored low byte first, so clearing byte 4 turns 8 into 0.
  w0[4] = 0;
  EXPECT_EQ(decodeError(w0), kErrDecodeBadSize);
  ByteBuffer top = s;
  // Sets the top bit of the height, which becomes 2^31 + 8 and no longer fits a signed 32-bit
  // integer.
  top[11] = 0x80;
  EXPECT_EQ(decodeError(top), kErrDecodeBadSize);
  // Padded plane beyond 2^31 - 1 samples.
  ByteBuffer big = s;
  big[4] = 0xFF, big[5] = 0xFF, big[6] = 0xFF, big[7] = 0x7F;
  EXPECT_EQ(decodeError(big), kErrDecodeBadSize);

  // Exactly the header: the all-zero payload is grey with an impossible top bit plane.
  const std::string headerOnly = decodeError(ByteBuffer(s.begin(), s.begin() + kHeaderSize));
  // rfind with position 0 matches only at the start, so this is a prefix test. It accepts any of
  // the decoder's own messages but not "accepted".
  EXPECT_EQ(headerOnly.rfind("decodeImage: ", 0), 0u) << headerOnly;
}

TEST(DecodeImage, MemoryBeyondThePhysicalIsAnAllocationFailure) {
  ByteBuffer s;
  writeStreamHeader(s, {46336, 46336, 85, 3});  // 2^31 - 458752 padded samples
  // The padded plane still fits 32-bit positions, so the size check lets it through and the
  // failure has to be std::bad_alloc. decodeError would not catch that type, hence the direct
  // check.
  EXPECT_THROW(decodeImage(s), std::bad_alloc);
}

TEST(DecodeImage, HeaderBytesThatDoNotMatter) {
  const Image img = testing::makePicture(70, 40, 3);
  // Quality 100 is needed for the last step: a header value of 200 can match the reference only if
  // the stream was coded at the value it is reduced to.
  ByteBuffer s = encodeImage(img, 100);
  const Image ref = decodeImage(s);
  s[13] = 1;  // channels byte is informative only
  EXPECT_EQ(decodeImage(s).samples, ref.samples);
  // The header now says 1, yet three channels come back, because the colour flag in the payload
  // decides.
  EXPECT_EQ(decodeImage(s).channels, 3);
  s[12] = 200;  // qualities above 100 read as 100
  EXPECT_EQ(decodeImage(s).samples, ref.samples);
}

TEST(DecodeImage, TruncatedAndExtendedStreams) {
  const Image grey = testing::makePicture(100, 80, 1);
  const ByteBuffer s = encodeImage(grey, 85);
  ByteBuffer extended = s;
  extended.insert(extended.end(), 100, 0xAB);
  EXPECT_EQ(decodeImage(extended).samples, decodeImage(s).samples);

  // Cut inside the only plane: decodes, with the missing bytes read as zero.
  const ByteBuffer cut(s.begin(), s.begin() + (s.size() + kHeaderSize) / 2);
  const Image partial = decodeImage(cut);
  EXPECT_EQ(partial.width, 100);
  EXPECT_EQ(partial.samples.size(), 100u * 80u);

  // Cut anywhere, a colour stream decodes to an image of its size or is refused as damaged.
  const ByteBuffer colour = encodeImage(testing::makePicture(100, 80, 3), 85);
  // Starts with no payload at all and grows by 97 bytes a step. Either outcome is allowed, but a
  // result must have consistent dimensions and an error must be a std::runtime_error with the
  // decoder's prefix; another exception type fails the test.
  for (size_t keep = 0; keep < colour.size() - kHeaderSize; keep += 97) {
    const ByteBuffer colourCut(colour.begin(), colour.begin() + kHeaderSize + keep);
    try {
      const Image img = decodeImage(colourCut);
      EXPECT_EQ(img.samples.size(), size_t(img.width) * img.height * img.channels);
      EXPECT_EQ(img.width, 100);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("decodeImage: ", 0), 0u) << e.what();
    }
  }
}

// A complete stream is read to its end and no further, with or without bytes after it; every
// cut of it, down to the last byte, is reported.
TEST(DecodeImage, ReportsTruncationAndNothingElse) {
  struct Case {
    int32_t w, h, channels;
    int quality;
  };
  const Case cases[] = {{1, 1, 1, 85},    {1, 1, 3, 0},     {64, 64, 1, 100}, {65, 3, 3, 50},
                        {100, 80, 1, 85}, {100, 80, 3, 85}, {200, 130, 3, 97}, {321, 7, 3, 20},
                        {7, 300, 1, 0},   {128, 128, 3, 100}};
  bool sawFullChroma = false, sawHalfChroma = false;
  for (const Case& c : cases) {
    for (const bool detailed : {false, true}) {
      // Noise takes full-resolution chroma, a gradient half.
      Image img = blank(c.w, c.h, c.channels);
      for (size_t i = 0; i < img.samples.size(); ++i) {
        img.samples[i] = detailed ? uint8_t((i * 2654435761u) >> 24) : uint8_t(i / 97);
      }
      const ByteBuffer s = encodeImage(img, c.quality);
      if (c.channels == 3) {
        (flags(s).second == 1 ? sawFullChroma : sawHalfChroma) = true;
      }
      const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + "x" +
                               std::to_string(c.channels) + " q" + std::to_string(c.quality) +
                               (detailed ? " detailed" : " smooth");
      DecodeReport report;
      const Image whole = decodeImage(s.data(), s.size(), report);
      EXPECT_FALSE(report.truncated) << name;

      for (const ByteBuffer& tail : {ByteBuffer{0}, ByteBuffer{0xFF, 0xFF}, ByteBuffer(999, 7)}) {
        ByteBuffer extended = s;
        extended.insert(extended.end(), tail.begin(), tail.end());
        DecodeReport r;
        EXPECT_EQ(decodeImage(extended.data(), extended.size(), r).samples, whole.samples);
        EXPECT_FALSE(r.truncated) << name << " + " << tail.size();
        DecodeReport stopping;
        stopping.stopWhenTruncated = true;
        EXPECT_EQ(decodeImage(extended.data(), extended.size(), stopping).samples, whole.samples);
      }
      const size_t payload = s.size() - kHeaderSize;
      // A payload too short to name its top bit plane is refused instead.
      for (const size_t keep : {payload - 1, payload / 2, size_t(2)}) {
        DecodeReport r;
        try {
          decodeImage(s.data(), kHeaderSize + keep, r);
          EXPECT_TRUE(r.truncated) << name << " cut to " << keep << " of " << payload;
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), kErrBadTopBitPlane) << name;
        }
        // A caller who refuses it anyway has decoding stop where the payload ends.
        DecodeReport stopping;
        stopping.stopWhenTruncated = true;
        try {
          decodeImage(s.data(), kHeaderSize + keep, stopping);
          ADD_FAILURE() << name << " cut to " << keep << " decoded";
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()), kErrPayloadEnded) << name;
        }
      }
    }
  }
  EXPECT_TRUE(sawFullChroma && sawHalfChroma);
}

TEST(ImageCodec, RoundTripsGetCloserWithQuality) {
  struct Size {
    int32_t w, h;
  };
  for (int32_t channels : {1, 3}) {
    // 63 x 65 lies on either side of a multiple of 64 and is padded to 64 x 128, while 64 x 64
    // needs no padding.
    for (Size sz : {Size{1, 1}, Size{63, 65}, Size{64, 64}, Size{100, 100}, Size{640, 480}}) {
      const Image img = testing::makePicture(sz.w, sz.h, channels, uint32_t(sz.w * 7 + channels));
      double previous = 0;
      for (int q : {0, 50, 85, 100}) {
        const Image back = decodeImage(encodeImage(img, q));
        ASSERT_EQ(back.width, sz.w);
        ASSERT_EQ(back.height, sz.h);
        ASSERT_EQ(back.channels, channels);
        const double p = testing::psnr(img, back);
        // PSNR may drop by up to 0.5 dB from one quality to the next, so small local reversals do
        // not fail the test.
        EXPECT_GE(p, previous - 0.5) << sz.w << "x" << sz.h << "x" << channels << " q" << q;
        previous = p;
        const double floor = q == 100 ? 38.0 : (q == 85 ? 30.0 : 0.0);
        // A 1 x 1 image is held only to the check against the previous quality, not to a fixed
        // floor.
        if (sz.w > 1) {
          EXPECT_GT(p, floor) << sz.w << "x" << sz.h << "x" << channels << " q" << q;
        }
      }
    }
  }
}

// Reduced decodes of grey images and of both chroma resolutions, with the image ending inside
// a block and at a block's edge, and of images smaller than one block (the sanitizer build
// watches the edge handling here). Each is the size asked for and close to the full decode's
// block means.
TEST(DecodeImage, Reduced) {
  struct Case {
    int32_t w, h, channels, reduce;
    bool flat;  // one colour: half-resolution chroma
  };
  for (const Case c : {Case{1, 1, 3, 8, false}, Case{2, 1, 1, 2, false}, Case{65, 3, 3, 4, true},
                       Case{130, 97, 3, 4, false}, Case{130, 97, 1, 8, false},
                       Case{200, 128, 3, 2, true}}) {
    Image img = testing::makePicture(c.w, c.h, c.channels);
    if (c.flat) std::fill(img.samples.begin(), img.samples.end(), uint8_t(170));
    const ByteBuffer stream = encodeImage(img, 90);
    const Image full = decodeImage(stream);
    const Image small = decodeImage(stream.data(), stream.size(), c.reduce);
    const int32_t k = c.reduce;
    ASSERT_EQ(small.width, (c.w + k - 1) / k) << c.w << "x" << c.h;
    ASSERT_EQ(small.height, (c.h + k - 1) / k) << c.w << "x" << c.h;
    ASSERT_EQ(small.channels, c.channels);
    // The mean of the whole image, as the blocks' means weigh it.
    double fullSum = 0, smallSum = 0;
    for (uint8_t v : full.samples) fullSum += v;
    for (uint8_t v : small.samples) smallSum += v;
    EXPECT_NEAR(smallSum / double(small.samples.size()), fullSum / double(full.samples.size()),
                c.flat ? 1.0 : 6.0)
        << c.w << "x" << c.h << "x" << c.channels << " / " << k;
  }
  const ByteBuffer stream = encodeImage(testing::makePicture(70, 70, 3), 85);  // 128 x 128: 4 levels
  EXPECT_EQ(maxReduce(stream.data(), stream.size()), 16);
  for (const auto& [reduce, message] :
       {std::pair{3, kErrReduceNotPowerOfTwo}, std::pair{0, kErrReduceNotPowerOfTwo},
        std::pair{32, kErrReduceBeyondLevels}}) {
    try {
      decodeImage(stream.data(), stream.size(), reduce);
      ADD_FAILURE() << reduce << " accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(ImageCodec, FullHdColour) {
  const Image img = testing::makePicture(1920, 1080, 3);
  const ByteBuffer s = encodeImage(img, 85);
  const Image back = decodeImage(s);
  EXPECT_EQ(back.width, 1920);
  EXPECT_EQ(back.height, 1080);
  EXPECT_GT(testing::psnr(img, back), 30.0);
  // A quarter of the 6,220,800 raw bytes is 1,555,200, or 6 bits per pixel.
  EXPECT_LT(s.size(), img.samples.size() / 4);
}

TEST(ChromaUpsampling, TapsAtTheEdges) {
  struct Case {
    int32_t pos, i0, i1;
    float frac;
  };
  // The expected values follow pos / 2 - 0.25, the place of a full-resolution sample centre on the
  // half-resolution grid. Position 3 gives 1.25, so taps 1 and 2 with fraction 0.25; position 0
  // gives -0.25 and is held at 0.
  const Case cases[] = {{0, 0, 1, 0.0f}, {1, 0, 1, 0.25f}, {2, 0, 1, 0.75f}, {3, 1, 2, 0.25f}};
  for (const Case& c : cases) {
    const ChromaTap t = chromaTap(c.pos, 32);
    EXPECT_EQ(t.i0, c.i0) << c.pos;
    EXPECT_EQ(t.i1, c.i1) << c.pos;
    EXPECT_EQ(t.frac, c.frac) << c.pos;
  }
  // Position 63 would fall at 31.25, past the last sample. It is held just below 31, so i1 stays
  // inside the 32 samples and nearly all the weight goes to the last one.
  const ChromaTap last = chromaTap(63, 32);
  EXPECT_EQ(last.i0, 30);
  EXPECT_EQ(last.i1, 31);
  EXPECT_NEAR(last.frac, 0.999f, 1e-5f);
}

// Centre of a 3 x 3 grey window after filtering.
int filteredCentre(std::vector<uint8_t> window) {
  postFilter(window.data(), 3, 3, 1);
  return window[4];
}

TEST(PostFilter, Windows) {
  // A range of 10 replaces the centre with the window's mean: 910 / 9 gives 101, the remainder
  // dropped.
  EXPECT_EQ(filteredCentre({100, 100, 100, 100, 100, 100, 100, 100, 110}), 101);
  EXPECT_EQ(filteredCentre({100, 111, 100, 100, 105, 100, 100, 100, 100}), 101);  // range 11
  // range 12: mean 902 / 9 = 100, then (100 + 2 * 105) / 3 = 103
  EXPECT_EQ(filteredCentre({100, 112, 100, 100, 105, 100, 100, 100, 85 + 15}), 103);
  // At this range the centre keeps its value, which preserves strong edges.
  EXPECT_EQ(filteredCentre({100, 130, 100, 100, 105, 100, 100, 100, 100}), 105);  // range 30
}

TEST(PostFilter, BorderUntouchedAndColourChannelsSeparate) {
  Image img = blank(5, 4, 3, 50);
  // Only the first channel varies, between 40 and 46. The other two are flat at 50, so a filter
  // that mixed channels would change them and be noticed.
  for (size_t i = 0; i < img.samples.size(); i += 3) img.samples[i] = uint8_t(40 + i % 7);
  const Image before = img;
  postFilter(img.samples.data(), img.width, img.height, img.channels);
  for (int32_t y = 0; y < 4; ++y) {
    for (int32_t x = 0; x < 5; ++x) {
      for (int32_t c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * 5 + x) * 3 + c;
        if (y == 0 || y == 3 || x == 0 || x == 4 || c > 0) {
          EXPECT_EQ(img.samples[i], before.samples[i]);
        }
      }
    }
  }
  // A 2 x 2 image is all border, so no pixel has a full 3 x 3 window.
  std::vector<uint8_t> tiny = {1, 200, 3, 4};
  postFilter(tiny.data(), 2, 2, 1);
  EXPECT_EQ(tiny, (std::vector<uint8_t>{1, 200, 3, 4}));
}

}  // namespace
}  // namespace wup
