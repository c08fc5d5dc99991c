// The fast kernels of the codec against their plain versions: bit-identical results on random
// input, odd and even sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/plain_kernels.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup {
namespace {

std::vector<float> randomPlane(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-128.0f, 128.0f);
  std::vector<float> v(size_t(w) * h);
  for (float& x : v) x = dist(rng);
  return v;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct PlaneCase {
  int32_t w, h, levels;
};

// Odd and even sides, sides below and above the column block, narrow and tall planes, and the
// level counts the codec uses as well as more levels than the sides allow.
const PlaneCase kPlaneCases[] = {{2, 2, 1},   {3, 5, 2},    {17, 9, 3},   {16, 16, 1},
                                 {33, 47, 4}, {64, 64, 3},  {65, 31, 6},  {1, 40, 2},
                                 {40, 1, 2},  {96, 544, 6}, {960, 68, 6}, {288, 288, 6}};

// The cases above, and every size up to 70 x 70: each parity and short length at the ends of a
// lifting sweep, and widths on both sides of every multiple of the column block.
std::vector<PlaneCase> waveletCases() {
  std::vector<PlaneCase> cases(std::begin(kPlaneCases), std::end(kPlaneCases));
  for (int32_t w = 1; w <= 70; ++w) {
    for (int32_t h = 1; h <= 70; ++h) cases.push_back({w, h, 1 + (w + h) % 3});
  }
  return cases;
}

// Every instruction-set variant this processor can run, each held to the plain transforms, and
// the variant chosen by default.
TEST(FastWavelet, EveryVariantMatchesPlainBitForBit) {
  const std::vector<PlaneCase> cases = waveletCases();
  for (SimdLevel simd : {SimdLevel::kBaseline, SimdLevel::kAvx2}) {
    if (!simdLevelSupported(simd)) continue;
    uint32_t seed = 1;
    for (const PlaneCase& c : cases) {
      const std::vector<float> input = randomPlane(c.w, c.h, seed++);
      std::vector<float> fast = input, ref = input;
      forwardDwt2D(fast.data(), c.w, c.h, c.levels, simd);
      plain::forwardDwt2D(ref.data(), c.w, c.h, c.levels);
      ASSERT_TRUE(sameBits(fast, ref)) << "forward, variant " << int(simd) << ", " << c.w << "x"
                                       << c.h << " levels " << c.levels;
      fast = input;
      ref = input;
      inverseDwt2D(fast.data(), c.w, c.h, c.levels, simd);
      plain::inverseDwt2D(ref.data(), c.w, c.h, c.levels);
      ASSERT_TRUE(sameBits(fast, ref)) << "inverse, variant " << int(simd) << ", " << c.w << "x"
                                       << c.h << " levels " << c.levels;
    }
  }
}

TEST(FastWavelet, DefaultVariantMatchesPlainBitForBit) {
  uint32_t seed = 100;
  for (const PlaneCase& c : kPlaneCases) {
    std::vector<float> fast = randomPlane(c.w, c.h, seed++), ref = fast;
    forwardDwt2D(fast.data(), c.w, c.h, c.levels);
    plain::forwardDwt2D(ref.data(), c.w, c.h, c.levels);
    EXPECT_TRUE(sameBits(fast, ref)) << "forward " << c.w << "x" << c.h << " levels " << c.levels;
    inverseDwt2D(fast.data(), c.w, c.h, c.levels);
    plain::inverseDwt2D(ref.data(), c.w, c.h, c.levels);
    EXPECT_TRUE(sameBits(fast, ref)) << "inverse " << c.w << "x" << c.h << " levels " << c.levels;
  }
}

// The fast transforms divide by K as a product with 1/K in double precision, rounded to float.
// That is the float quotient for every float (checked for all of them once); here a spread of
// bit patterns over every exponent, zeros, infinities and subnormals keeps the claim honest.
TEST(FastWavelet, DoubleProductRoundsAsDivisionByK) {
  const double oneOverK = 1.0 / double(kLiftK);
  int32_t mismatches = 0;
  for (uint64_t bits = 0; bits < (uint64_t(1) << 32); bits += 4093) {
    const uint32_t b = uint32_t(bits);
    float x;
    std::memcpy(&x, &b, sizeof x);
    if (std::isnan(x)) continue;
    const float quotient = x / kLiftK, product = float(double(x) * oneOverK);
    mismatches += std::memcmp(&quotient, &product, sizeof x) != 0;
  }
  for (float x : {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                  -std::numeric_limits<float>::min()}) {
    const float quotient = x / kLiftK, product = float(double(x) * oneOverK);
    mismatches += std::memcmp(&quotient, &product, sizeof x) != 0;
  }
  EXPECT_EQ(mismatches, 0);
}

// The derived layout against per-position arrays built as the layout is defined: band, level,
// parent, weight and the ordered children of every position, for the plane sizes of the codec
// (multiples of 64 and of 32 with odd multiples, where some parents lie on their children's
// level) and for odd and tiny sizes with every level count.
TEST(FastLayout, MatchesPlainArrays) {
  struct Case {
    int32_t w, h, levels;  // levels -1: every level count
  };
  const Case cases[] = {{1, 1, -1},   {2, 2, -1},   {3, 7, -1},    {17, 9, -1},   {32, 32, -1},
                        {64, 64, -1}, {96, 160, -1}, {288, 288, 6}, {960, 544, 6}, {480, 288, -1},
                        {65, 131, -1}, {1, 40, -1},  {40, 2, -1},   {100, 37, -1}, {224, 96, -1},
                        {35, 35, -1}};
  for (const Case& c : cases) {
    for (int32_t levels = 0; levels <= kMaxLevels; ++levels) {
      if (c.levels >= 0 && levels != c.levels) continue;
      const SubbandLayout fast = buildSubbandLayout(c.w, c.h, levels);
      const plain::LayoutArrays ref = plain::buildLayoutArrays(c.w, c.h, levels);
      ASSERT_EQ(fast.size(), ref.size());
      EXPECT_EQ(fast.roots, ref.roots);
      int32_t firstBad = -1;
      for (int32_t p = 0; p < ref.size() && firstBad < 0; ++p) {
        int32_t kids[SubbandLayout::kMaxChildren];
        const int count = fast.children(p, kids);
        const bool same = fast.band(p) == ref.band[p] && fast.level(p) == ref.level[p] &&
                          fast.parent(p) == ref.parent[p] &&
                          std::equal(kids, kids + count, ref.childList.begin() + ref.childStart[p],
                                     ref.childList.begin() + ref.childStart[p + 1]);
        if (!same) firstBad = p;
      }
      EXPECT_EQ(firstBad, -1) << c.w << "x" << c.h << " levels " << levels;
    }
  }
}

TEST(FastLayout, WeightsFollowBandAndLevel) {
  const SubbandLayout l = buildSubbandLayout(32, 32, 2);
  EXPECT_FLOAT_EQ(l.weight(0), 0.72f);                // LL
  EXPECT_FLOAT_EQ(l.weight(3 * 32 + 9), 1.0f);        // band 1, level 2
  EXPECT_FLOAT_EQ(l.weight(12 * 32 + 12), 1.42f);     // band 3, level 2
  EXPECT_FLOAT_EQ(l.weight(5 * 32 + 20), 1.22f);      // band 1, level 1
  EXPECT_FLOAT_EQ(l.weight(20 * 32 + 20), 1.64f);     // band 3, level 1
  EXPECT_THROW(buildSubbandLayout(32, 32, kMaxLevels + 1), std::invalid_argument);
}

// Random coefficient planes, sparse with a few large values as the quantiser leaves them, and
// dense ones: the coder writes the plain coder's bytes and decodes its own stream exactly.
TEST(FastCoefficientCoder, MatchesPlainCoderBitForBit) {
  struct Case {
    int32_t w, h;
    int zeroPercent, maxMagnitude;
  };
  const Case cases[] = {{1, 1, 0, 5},      {5, 3, 50, 100},    {17, 9, 80, 1000},
                        {64, 64, 90, 300}, {96, 160, 95, 4000}, {288, 288, 85, 60},
                        {224, 96, 0, 7},   {33, 70, 99, 1 << 20}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const int32_t levels = waveletLevels(c.w, c.h);
    const SubbandLayout layout = buildSubbandLayout(c.w, c.h, levels);
    const plain::LayoutArrays plainLayout = plain::buildLayoutArrays(c.w, c.h, levels);
    std::vector<int32_t> q(size_t(c.w) * c.h);
    for (int32_t& v : q) {
      if (int(rng() % 100) < c.zeroPercent) continue;
      const int32_t m = int32_t(rng() % uint32_t(c.maxMagnitude)) >> (rng() % 8);
      v = rng() % 2 ? -m : m;
    }
    RangeEncoder fast, ref;
    ProbabilityModel fastModel, refModel;
    encodeCoefficients(fast, fastModel, q.data(), layout);
    plain::encodeCoefficients(ref, refModel, q.data(), plainLayout);
    fast.flush();
    ref.flush();
    EXPECT_EQ(fast.output(), ref.output()) << c.w << "x" << c.h;
    RangeDecoder dec(fast.output().data(), fast.output().size());
    ProbabilityModel decModel;
    EXPECT_EQ(decodeCoefficients(dec, decModel, layout), q) << c.w << "x" << c.h;
  }
}

// Every float near the rounding and clamping edges, plus specials.
TEST(FastSamples, SampleToByteRoundsHalfAwayAndClamps) {
  auto reference = [](float v) -> uint8_t {
    const float r = std::round(v);
    if (!(r > 0.0f)) return 0;
    if (r >= 255.0f) return 255;
    return uint8_t(r);
  };
  std::vector<float> values = {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f};
  for (int k = -3; k <= 258; ++k) {
    for (float centre : {float(k), float(k) + 0.5f}) {
      float v = centre;
      for (int i = 0; i < 64; ++i) v = std::nextafter(v, -1e9f);
      for (int i = 0; i < 128; ++i, v = std::nextafter(v, 1e9f)) values.push_back(v);
    }
  }
  for (float v : values) EXPECT_EQ(sampleToByte(v), reference(v)) << v;
}

// The detail measure without a padded copy, its sum in parallel lanes while that is exact,
// against the plain one over the padded image: bit for bit, also for an image whose sum passes
// 2^28, where the lanes must give way to the one-by-one sum.
TEST(FastDetailMeasure, MatchesPlainMeasure) {
  struct Case {
    int32_t w, h;
    int spread;
  };
  // spread 0: a checkerboard of dark and bright noise, whose differences are near the largest.
  const Case cases[] = {{1, 1, 256}, {3, 70, 256}, {64, 64, 4},
                        {100, 37, 40}, {129, 250, 256}, {1500, 1100, 0}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    Image img;
    img.width = c.w;
    img.height = c.h;
    img.channels = 3;
    img.samples.resize(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < img.samples.size(); ++i) {
      const size_t x = i / 3 % size_t(c.w), y = i / 3 / size_t(c.w);
      img.samples[i] = c.spread ? uint8_t(128 + int(rng() % uint32_t(c.spread)) - c.spread / 2)
                                : uint8_t((x + y) % 2 ? 255 - rng() % 11 : rng() % 11);
    }
    Image padded;
    padded.width = (c.w + 63) / 64 * 64;
    padded.height = (c.h + 63) / 64 * 64;
    padded.channels = 3;
    padded.samples.assign(size_t(padded.width) * padded.height * 3, 0);
    for (int32_t y = 0; y < c.h; ++y) {
      std::copy_n(&img.samples[size_t(y) * c.w * 3], size_t(c.w) * 3,
                  &padded.samples[size_t(y) * padded.width * 3]);
    }
    const float fast = detailMeasure(img), ref = plain::detailMeasure(padded);
    EXPECT_EQ(std::memcmp(&fast, &ref, sizeof fast), 0)
        << c.w << "x" << c.h << ": " << fast << " vs " << ref;
  }
}

// Random images mixing flat, low-contrast and sharp areas, so that all three outcomes of the
// filter occur; odd sizes and all channel counts.
TEST(FastPostFilter, MatchesPlainFilter) {
  std::mt19937 rng(3);
  for (int channels : {1, 2, 3, 4}) {
    for (int32_t w : {3, 4, 17, 64}) {
      for (int32_t h : {3, 5, 33}) {
        std::vector<uint8_t> img(size_t(w) * h * channels);
        for (size_t i = 0; i < img.size(); ++i) {
          const int area = int(i / 7 % 3);
          const int spread = area == 0 ? 8 : (area == 1 ? 25 : 256);
          img[i] = uint8_t(100 + int(rng() % uint32_t(spread)) - spread / 2);
        }
        std::vector<uint8_t> ref = img;
        postFilter(img.data(), w, h, channels);
        plain::postFilter(ref.data(), w, h, channels);
        EXPECT_EQ(img, ref) << w << "x" << h << "x" << channels;
      }
    }
  }
}

// The whole codec against the one built from the plain parts: generated images of odd sizes,
// grey and colour, smooth (half-resolution chroma) and grainy (full resolution), several
// qualities; decoding also of damaged copies of the streams.
TEST(FastImageCodec, MatchesPlainCodec) {
  struct Case {
    int32_t w, h, channels;
    bool grain;
  };
  const Case cases[] = {{1, 1, 3, false},   {65, 65, 1, true},   {100, 37, 3, false},
                        {129, 70, 3, true}, {200, 130, 1, false}, {64, 64, 3, true},
                        {330, 300, 3, false}};
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    Image img;
    img.width = c.w;
    img.height = c.h;
    img.channels = c.channels;
    img.samples.resize(size_t(c.w) * c.h * c.channels);
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        for (int32_t k = 0; k < c.channels; ++k) {
          const double smooth = 128 + 80 * std::sin(x * 0.05 + k) * std::cos(y * 0.07);
          const double grain = c.grain ? double(rng() % 61) - 30 : 0;
          const double v = std::min(255.0, std::max(0.0, smooth + grain));
          img.samples[(size_t(y) * c.w + x) * c.channels + k] = uint8_t(v);
        }
      }
    }
    for (int quality : {0, 50, 85, 100}) {
      const ByteBuffer stream = encodeImage(img, quality);
      ASSERT_EQ(stream, plain::encodeImage(img, quality)) << c.w << "x" << c.h << " q" << quality;
      EXPECT_EQ(decodeImage(stream).samples, plain::decodeImage(stream).samples);
      ByteBuffer damaged = stream;
      for (size_t i = 20; i < damaged.size(); i += 13) damaged[i] ^= uint8_t(rng());
      const ByteBuffer truncated(stream.begin(), stream.begin() + 14 + (stream.size() - 14) / 2);
      for (const ByteBuffer* s : {static_cast<const ByteBuffer*>(&damaged), &truncated}) {
        std::string fastError, plainError;
        Image fastImage, plainImage;
        try {
          fastImage = decodeImage(*s);
        } catch (const std::runtime_error& e) {
          fastError = e.what();
        }
        try {
          plainImage = plain::decodeImage(*s);
        } catch (const std::runtime_error& e) {
          plainError = e.what();
        }
        EXPECT_EQ(fastError, plainError);
        EXPECT_EQ(fastImage.samples, plainImage.samples);
      }
    }
  }
}

}  // namespace
}  // namespace wup
