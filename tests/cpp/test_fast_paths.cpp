// The fast kernels of the codec against their plain versions: bit-identical results on random
// input, odd and even sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/image_kernels.h"
#include "codec/plane_codec.h"
#include "codec/subband_layout.h"
#include "codec/testing.h"
#include "codec/wavelet.h"
#include "reference/coder_variants.h"
#include "reference/coefficient_values.h"
#include "reference/plain_kernels.h"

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
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Every instruction-set variant this processor can run.
std::vector<SimdLevel> supportedLevels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel simd : {SimdLevel::kBaseline, SimdLevel::kAvx2}) {
    if (simdLevelSupported(simd)) levels.push_back(simd);
  }
  return levels;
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
  for (SimdLevel simd : supportedLevels()) {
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

// The forward transform taking its rows one at a time gives the plain transform's plane, whether
// the finished rows are taken after every row or only at the end. Each row is handed out
// finished once, and its part outside the coarser levels' region then holds its final values.
TEST(FastWavelet, RowByRowForwardMatchesPlainBitForBit) {
  const std::vector<PlaneCase> cases = waveletCases();
  for (SimdLevel simd : supportedLevels()) {
    uint32_t seed = 3;
    for (const PlaneCase& c : cases) {
      const std::vector<float> input = randomPlane(c.w, c.h, seed++);
      std::vector<float> ref = input;
      plain::forwardDwt2D(ref.data(), c.w, c.h, c.levels);
      for (const bool takeAsTheyCome : {true, false}) {
        std::vector<float> fast(input.size(), std::nanf(""));
        std::vector<int32_t> finishedCount(size_t(c.h), 0);
        bool finalWhenFinished = true;
        ForwardRows rows = forwardRowsIn(simd, fast.data(), c.w, c.h, c.levels);
        const auto take = [&] {
          int32_t y = -1;
          while (const float* row = rows.finished(y)) {
            ++finishedCount[size_t(y)];
            const int32_t from = y < (c.h + 1) / 2 ? (c.w + 1) / 2 : 0;
            const float* want = &ref[size_t(y) * c.w];
            finalWhenFinished &=
                std::memcmp(row + from, want + from, size_t(c.w - from) * sizeof(float)) == 0;
          }
        };
        for (int32_t y = 0; y < c.h; ++y) {
          std::memcpy(rows.row(y), &input[size_t(y) * c.w], size_t(c.w) * sizeof(float));
          if (takeAsTheyCome) take();
        }
        rows.finish();
        take();
        const std::string where = "variant " + std::to_string(int(simd)) + ", " +
                                  std::to_string(c.w) + "x" + std::to_string(c.h) + " levels " +
                                  std::to_string(c.levels) + (takeAsTheyCome ? "" : ", taken at the end");
        ASSERT_TRUE(sameBits(fast, ref)) << where;
        ASSERT_TRUE(finalWhenFinished) << where;
        ASSERT_EQ(std::count(finishedCount.begin(), finishedCount.end(), 1), c.h) << where;
      }
    }
  }
}

// The transforms in strips of columns and bands of rows give the plain transforms' planes
// whatever order the parts run in (here last to first); planes wider and taller than a strip
// and a band have several of each. The rows are each made once, and each is reported finished
// once, with its part outside the coarser levels' region final.
TEST(FastWavelet, TransformsInPartsMatchPlainBitForBit) {
  std::vector<PlaneCase> cases = waveletCases();
  cases.insert(cases.end(), {{300, 70, 3}, {129, 200, 6}, {517, 97, 5}, {1, 300, 4}});
  const ParallelParts backwards = [](int32_t parts, const std::function<void(int32_t)>& part) {
    for (int32_t i = parts - 1; i >= 0; --i) part(i);
  };
  uint32_t seed = 11;
  for (const PlaneCase& c : cases) {
    const std::string where =
        std::to_string(c.w) + "x" + std::to_string(c.h) + " levels " + std::to_string(c.levels);
    const std::vector<float> input = randomPlane(c.w, c.h, seed++);
    std::vector<float> ref = input, fast = input;
    plain::forwardDwt2D(ref.data(), c.w, c.h, c.levels);
    forwardDwt2D(fast.data(), c.w, c.h, c.levels, backwards);
    ASSERT_TRUE(sameBits(fast, ref)) << "forward " << where;

    std::vector<int32_t> made(size_t(c.h), 0), finished(size_t(c.h), 0);
    bool finalWhenFinished = true;
    std::fill(fast.begin(), fast.end(), std::nanf(""));
    forwardDwt2D(
        [&](int32_t y, float* row) {
          ++made[size_t(y)];
          std::memcpy(row, &input[size_t(y) * c.w], size_t(c.w) * sizeof(float));
        },
        fast.data(), c.w, c.h, c.levels, backwards,
        [&](int32_t y, float* row) {
          ++finished[size_t(y)];
          const int32_t from = y < (c.h + 1) / 2 ? (c.w + 1) / 2 : 0;
          const float* want = &ref[size_t(y) * c.w];
          finalWhenFinished &=
              std::memcmp(row + from, want + from, size_t(c.w - from) * sizeof(float)) == 0;
        });
    ASSERT_TRUE(sameBits(fast, ref)) << "forward from rows " << where;
    ASSERT_TRUE(finalWhenFinished) << where;
    ASSERT_EQ(std::count(made.begin(), made.end(), 1), c.h) << where;
    ASSERT_EQ(std::count(finished.begin(), finished.end(), 1), c.h) << where;

    ref = input;
    fast = input;
    plain::inverseDwt2D(ref.data(), c.w, c.h, c.levels);
    inverseDwt2D(fast.data(), c.w, c.h, c.levels, backwards);
    ASSERT_TRUE(sameBits(fast, ref)) << "inverse " << where;
  }
}

// The finest level undone row by row gives the rows of the plain inverse, whether every row is
// read, rows are skipped (the rows of a step are made together, so both parities are skipped), or
// each row is read with the one after it, both held at once, as the chroma upsampling does.
TEST(FastWavelet, RowByRowInverseMatchesPlainBitForBit) {
  enum class Reads { kEvery, kEveryThird, kPairs };
  const std::vector<PlaneCase> cases = waveletCases();
  for (SimdLevel simd : supportedLevels()) {
    uint32_t seed = 7;
    for (const PlaneCase& c : cases) {
      for (const Reads reads : {Reads::kEvery, Reads::kEveryThird, Reads::kPairs}) {
        std::vector<float> fast = randomPlane(c.w, c.h, seed++), ref = fast;
        plain::inverseDwt2D(ref.data(), c.w, c.h, c.levels);
        InverseRows rows = inverseRowsIn(simd, fast.data(), c.w, c.h, c.levels);
        const auto same = [&](const float* row, int32_t y) {
          return std::memcmp(row, &ref[size_t(y) * c.w], size_t(c.w) * sizeof(float)) == 0;
        };
        for (int32_t y = 0; y < c.h; y += reads == Reads::kEveryThird ? 3 : 1) {
          const float* row = rows.row(y);
          bool ok = true;
          if (reads == Reads::kPairs && y + 1 < c.h) ok = same(rows.row(y + 1), y + 1);
          ASSERT_TRUE(ok && same(row, y))
              << "variant " << int(simd) << ", " << c.w << "x" << c.h << " levels " << c.levels
              << ", row " << y << ", reads " << int(reads);
        }
      }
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
// dense ones: every variant of the coder writes the plain coder's bytes and decodes its own
// stream exactly. Sizes with and without parents on a position's own level (odd region sizes),
// and magnitudes up to the largest the coder takes; maxMagnitude 0 puts magnitudes next to every
// power of two instead (2^k - 1, 2^k, 2^k + 1), where a magnitude's top bit changes.
TEST(FastCoefficientCoder, MatchesPlainCoderBitForBit) {
  struct Case {
    int32_t w, h;
    int zeroPercent, maxMagnitude;
  };
  const Case cases[] = {{1, 1, 0, 5},      {5, 3, 50, 100},      {17, 9, 80, 1000},
                        {64, 64, 90, 300}, {96, 160, 95, 4000},  {288, 288, 85, 60},
                        {224, 96, 0, 7},   {33, 70, 99, 1 << 20}, {128, 64, 30, 0},
                        {67, 45, 30, 0}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const int32_t levels = waveletLevels(c.w, c.h);
    const SubbandLayout layout = buildSubbandLayout(c.w, c.h, levels);
    const plain::LayoutArrays plainLayout = plain::buildLayoutArrays(c.w, c.h, levels);
    std::vector<int32_t> q(size_t(c.w) * c.h);
    for (int32_t& v : q) {
      if (int(rng() % 100) < c.zeroPercent) continue;
      int32_t m;
      if (c.maxMagnitude == 0) {
        m = std::min((int32_t(1) << (rng() % 30)) + int32_t(rng() % 3) - 1, (1 << 30) - 1);
      } else {
        m = int32_t(rng() % uint32_t(c.maxMagnitude)) >> (rng() % 8);
      }
      v = rng() % 2 ? -m : m;
    }
    RangeEncoder ref;
    ProbabilityModel refModel;
    plain::encodeCoefficients(ref, refModel, q.data(), plainLayout);
    ref.flush();
    // The wide list entries, which only planes of 2^29 positions or more take otherwise.
    for (const ListEntries entries : {ListEntries::kFitted, ListEntries::kWide}) {
      for (SimdLevel simd : supportedLevels()) {
        RangeEncoder fast;
        ProbabilityModel fastModel;
        encodeCoefficients(fast, fastModel, q.data(), layout, simd, entries);
        fast.flush();
        EXPECT_EQ(fast.output(), ref.output())
            << c.w << "x" << c.h << " variant " << int(simd) << " entries " << int(entries);
      }
      RangeDecoder dec(ref.output().data(), ref.output().size());
      ProbabilityModel decModel;
      EXPECT_EQ(decodeCoefficients(dec, decModel, layout, entries), q)
          << c.w << "x" << c.h << " entries " << int(entries);
    }
    // The classes too, which the values above do not show (dequantisation reads them).
    const auto classes = [&](ListEntries entries) {
      RangeDecoder dec(ref.output().data(), ref.output().size());
      ProbabilityModel decModel;
      const int32_t top = checkedTopBitPlane(dec, decModel);
      SignificantSet significant(q.size(), true);
      std::vector<uint32_t> words(q.size());
      decodeSignificant(dec, decModel, layout, top, significant, words.data(), entries);
      const uint8_t* begin = significant.classes.data();
      return std::vector<uint8_t>(begin, begin + significant.size());
    };
    EXPECT_EQ(classes(ListEntries::kWide), classes(ListEntries::kFitted)) << c.w << "x" << c.h;
  }
}

// Row lengths from 0 to 70 (every remainder of the 16- and 32-wide steps and their neighbours)
// and a few longer ones.
std::vector<int32_t> rowLengths() {
  std::vector<int32_t> n;
  for (int32_t i = 0; i <= 70; ++i) n.push_back(i);
  for (int32_t i : {95, 96, 97, 127, 128, 129, 200, 1000}) n.push_back(i);
  return n;
}

// Decoded samples: mostly in range (with exact halves and values next to them, where the
// rounding turns), some far outside it, and NaN and infinities.
std::vector<float> decodedSamples(size_t n, std::mt19937& rng) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1e30f,
                            -1e30f,
                            0.0f,
                            -0.0f,
                            0.5f - kSampleOffset,
                            std::nextafter(0.5f, 0.0f) - kSampleOffset,
                            127.5f,
                            126.5f,
                            std::nextafter(127.5f, 0.0f)};
  std::uniform_real_distribution<float> wide(-400.0f, 400.0f);
  std::vector<float> v(n);
  for (float& x : v) {
    const uint32_t pick = rng() % 16;
    if (pick < 3) {
      x = specials[rng() % std::size(specials)];
    } else if (pick < 6) {
      x = float(int(rng() % 300) - 150) + 0.5f;  // halves
    } else {
      x = wide(rng);
    }
  }
  return v;
}

// Coefficients on both sides of every rounding boundary of the quantiser (k + 0.65 steps), both
// zeros, and magnitudes up to the coder's limit.
TEST(FastQuantiser, MatchesQuantise) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> wide(-3000.0f, 3000.0f);
  for (const float delta : {0.72f, 1.0f, 11.5f, 91.3f}) {
    std::vector<float> samples;
    for (int k = 0; k < 40; ++k) {
      const float boundary = (float(k) + 0.65f) * delta;
      for (const float c : {boundary, std::nextafter(boundary, 0.0f),
                            std::nextafter(boundary, 1e30f)}) {
        samples.push_back(c);
        samples.push_back(-c);
      }
    }
    samples.insert(samples.end(), {0.0f, -0.0f, delta * 1e9f, -delta * 1e9f});
    for (int i = 0; i < 300; ++i) samples.push_back(wide(rng));
    for (const int32_t n : rowLengths()) {
      const size_t count = std::min(samples.size(), size_t(n));
      for (SimdLevel simd : supportedLevels()) {
        std::vector<float> row(samples.begin(), samples.begin() + count);
        quantiseRowKernel(simd)(row.data(), int32_t(count), delta);
        for (size_t i = 0; i < count; ++i) {
          int32_t q;
          std::memcpy(&q, &row[i], sizeof q);
          ASSERT_EQ(q, quantise(samples[i], delta))
              << samples[i] << " / " << delta << " variant " << int(simd);
        }
      }
    }
  }
}

TEST(FastImageKernels, SampleConversionsMatchPlain) {
  std::mt19937 rng(21);
  for (SimdLevel simd : supportedLevels()) {
    const ImageKernels& k = imageKernels(simd);
    for (int32_t n : rowLengths()) {
      const std::vector<float> y = decodedSamples(n, rng), u = decodedSamples(n, rng),
                               v = decodedSamples(n, rng);
      // One byte past the row on each side must stay as it is.
      std::vector<uint8_t> fast(size_t(n) * 3 + 2, 0xA5), ref(size_t(n) * 3 + 2, 0xA5);
      k.colourToBytes(y.data(), u.data(), v.data(), fast.data() + 1, n);
      plain::colourToBytes(y.data(), u.data(), v.data(), ref.data() + 1, size_t(n));
      ASSERT_EQ(fast, ref) << "colour, variant " << int(simd) << ", " << n << " pixels";
      std::vector<uint8_t> fastGrey(size_t(n) + 2, 0xA5), refGrey(size_t(n) + 2, 0xA5);
      k.greyToBytes(y.data(), fastGrey.data() + 1, n);
      plain::greyToBytes(y.data(), refGrey.data() + 1, size_t(n));
      ASSERT_EQ(fastGrey, refGrey) << "grey, variant " << int(simd) << ", " << n << " pixels";
      // And the encoder's way in: grey bytes to samples (every byte value: below).
      std::vector<uint8_t> bytes(static_cast<size_t>(n));
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + rng());
      std::vector<float> samples(size_t(n) + 1, -1.0f), refSamples(samples);
      k.greySamples(bytes.data(), n, samples.data());
      for (int32_t i = 0; i < n; ++i) refSamples[i] = float(bytes[i]) - 128.0f;
      ASSERT_TRUE(sameBits(samples, refSamples)) << "variant " << int(simd) << ", " << n;
    }
  }
  std::vector<uint8_t> every(256);
  for (int b = 0; b < 256; ++b) every[b] = uint8_t(b);
  for (SimdLevel simd : supportedLevels()) {
    std::vector<float> samples(256);
    imageKernels(simd).greySamples(every.data(), 256, samples.data());
    for (int b = 0; b < 256; ++b) ASSERT_EQ(samples[b], float(b) - 128.0f) << b;
  }
}

// Every byte value in every channel, then random pixels; the half-resolution means of two such
// rows.
TEST(FastImageKernels, ColourTransformsMatchPlain) {
  std::mt19937 rng(22);
  for (SimdLevel simd : supportedLevels()) {
    const ImageKernels& k = imageKernels(simd);
    for (int32_t n : rowLengths()) {
      const int32_t width = 2 * n + 256;
      std::vector<uint8_t> rgb(size_t(width) * 6);
      for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = i < 768 ? uint8_t(i / 3) : uint8_t(rng());
      std::vector<float> planes[3];
      for (auto& p : planes) p.resize(size_t(width) * 2);
      plain::rgbToYcc(rgb.data(), size_t(width) * 2, planes[0].data(), planes[1].data(),
                      planes[2].data());
      for (int t = 0; t < 3; ++t) {
        std::vector<float> fast(size_t(width) * 2);
        k.transformRow[t](rgb.data(), width, fast.data());
        k.transformRow[t](rgb.data() + size_t(width) * 3, width, fast.data() + width);
        ASSERT_TRUE(sameBits(fast, planes[t]))
            << "transform " << t << ", variant " << int(simd) << ", " << width << " pixels";
        std::vector<float> means(static_cast<size_t>(n)), refMeans(means);
        k.blockMeans(fast.data(), fast.data() + width, n, means.data());
        plain::halveRows(fast.data(), fast.data() + width, n, refMeans.data());
        ASSERT_TRUE(sameBits(means, refMeans))
            << "means " << t << ", variant " << int(simd) << ", " << n << " samples";
      }
    }
  }
}

// The integer grey sums and their detail sums, against a plain count: every byte value, the
// largest differences, every tail length, and a row longer than a block of the vector lanes.
TEST(FastImageKernels, IntegerDetailSumsMatchPlain) {
  std::mt19937 rng(24);
  std::vector<int32_t> lengths = rowLengths();
  lengths.push_back((1 << 20) + 37);
  for (SimdLevel simd : supportedLevels()) {
    const ImageKernels& k = imageKernels(simd);
    for (int32_t n : lengths) {
      std::vector<uint8_t> rgb(size_t(n) * 6);
      for (size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = i < 768 ? uint8_t(i / 3) : (rng() % 2 ? 255 : uint8_t(rng() % 4));
      }
      std::vector<uint16_t> sums(size_t(n) * 2 + 1);
      k.greySums(rgb.data(), n, sums.data());
      k.greySums(rgb.data() + size_t(n) * 3, n, sums.data() + n);
      uint64_t ref = 0;
      for (int32_t x = 0; x < 2 * n; ++x) {
        const uint8_t* p = &rgb[size_t(x) * 3];
        ASSERT_EQ(sums[x], p[0] + p[1] + p[2]) << "variant " << int(simd) << ", pixel " << x;
        if (x > n) {
          ref += uint64_t(std::abs(sums[x] - sums[x - 1]) + std::abs(sums[x] - sums[x - n]));
        }
      }
      EXPECT_EQ(k.detailSumOf(sums.data() + n, sums.data(), n - 1), ref)
          << "variant " << int(simd) << ", " << n << " pixels";
    }
  }
}

// Half planes of every width the decoder uses (half of an even width) and of odd widths, where
// the taps at the end are not regular, every row of a short plane.
TEST(FastImageKernels, ChromaUpsamplingMatchesPlain) {
  std::mt19937 rng(23);
  std::vector<std::pair<int32_t, int32_t>> sizes;  // output width, half width
  for (int32_t w = 2; w <= 90; ++w) sizes.push_back({w, (w + 1) / 2});
  for (int32_t w : {128, 1920, 2050}) sizes.push_back({w, w / 2});
  for (SimdLevel simd : supportedLevels()) {
    for (auto [width, halfWidth] : sizes) {
      const int32_t height = 6, halfHeight = 3;
      const std::vector<float> cb = randomPlane(halfWidth, halfHeight, rng());
      const std::vector<float> cr = randomPlane(halfWidth, halfHeight, rng());
      const ChromaUpsampler up(width, halfWidth, halfHeight);
      for (int32_t y = 0; y < height; ++y) {
        std::vector<float> u(static_cast<size_t>(width)), v(u), refU(u), refV(u);
        up.row(cb.data(), cr.data(), y, u.data(), v.data(), imageKernels(simd));
        plain::upsampleChromaRow(cb.data(), halfWidth, halfHeight, y, width, refU.data());
        plain::upsampleChromaRow(cr.data(), halfWidth, halfHeight, y, width, refV.data());
        ASSERT_TRUE(sameBits(u, refU) && sameBits(v, refV))
            << "variant " << int(simd) << ", " << width << " from " << halfWidth << ", row " << y;
      }
    }
  }
}

// Each level asked for runs kernels of its own, so that the tests above, which hold every level
// to the plain code, do run each variant; the default is the widest the processor supports.
TEST(FastImageKernels, EachLevelRunsItsOwnKernels) {
  EXPECT_EQ(&imageKernels(), &imageKernels(bestSimdLevel()));
  if (!simdLevelSupported(SimdLevel::kAvx2)) GTEST_SKIP() << "only the baseline runs here";
  EXPECT_EQ(bestSimdLevel(), baselinePinned() ? SimdLevel::kBaseline : SimdLevel::kAvx2);
  const ImageKernels& b = imageKernels(SimdLevel::kBaseline);
  const ImageKernels& a = imageKernels(SimdLevel::kAvx2);
  const bool distinct[] = {a.greyToBytes != b.greyToBytes,   a.colourToBytes != b.colourToBytes,
                           a.upsampleRow != b.upsampleRow,   a.filterRow != b.filterRow,
                           a.blockMeans != b.blockMeans,     a.greyValues != b.greyValues,
                           a.detailTerms != b.detailTerms,   a.transformRow[0] != b.transformRow[0],
                           a.transformRow[1] != b.transformRow[1],
                           a.transformRow[2] != b.transformRow[2],
                           a.greySums != b.greySums,         a.detailSumOf != b.detailSumOf,
                           a.greySamples != b.greySamples};
  for (size_t i = 0; i < std::size(distinct); ++i) EXPECT_TRUE(distinct[i]) << "kernel " << i;
}

// WUP_SIMD=baseline holds a whole run of the codec to the baseline kernels, which is how the
// Python tests run the conformance set on them. The choice is made once, so in a fresh process.
TEST(FastImageKernels, EnvironmentPinsTheBaseline) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("WUP_SIMD", "baseline", 1);
        std::exit(bestSimdLevel() == SimdLevel::kBaseline ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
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
// 2^28, where the lanes must give way to the one-by-one sum; and the early answer of whether
// it is above a threshold.
TEST(FastDetailMeasure, MatchesPlainMeasure) {
  struct Case {
    int32_t w, h;
    int spread;
  };
  // spread 0: a checkerboard of dark and bright noise, whose differences are near the largest.
  const Case cases[] = {{1, 1, 256},   {3, 70, 256},   {7, 9, 256},    {8, 8, 256},
                        {9, 5, 256},   {17, 3, 256},   {64, 64, 4},    {100, 37, 40},
                        {129, 250, 256}, {1500, 1100, 0}};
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
    const float ref = plain::detailMeasure(padded);
    // The measure of exact grey values (sums / 3), which the codec takes first and trusts
    // beyond a margin, lies within 2^-14 of it.
    const int32_t pw = padded.width, ph = padded.height;
    const auto sum = [&](int32_t x, int32_t y) {
      const uint8_t* p = &padded.samples[(size_t(y) * pw + x) * 3];
      return p[0] + p[1] + p[2];
    };
    uint64_t tripled = 0;
    for (int32_t y = 1; y < ph; ++y) {
      for (int32_t x = 1; x < pw; ++x) {
        const int left = std::abs(sum(x, y) - sum(x - 1, y));
        tripled += uint64_t(left + std::abs(sum(x, y) - sum(x, y - 1)));
      }
    }
    const double count = 2.0 * (pw - 1) * (ph - 1);
    EXPECT_LE(std::fabs(double(tripled) / (3.0 * count) - double(ref)), 0x1p-14)
        << c.w << "x" << c.h;
    for (SimdLevel simd : supportedLevels()) {
      const float fast = detailMeasure(img, simd);
      EXPECT_EQ(std::memcmp(&fast, &ref, sizeof fast), 0)
          << "variant " << int(simd) << ", " << c.w << "x" << c.h << ": " << fast << " vs " << ref;
      // The early answer agrees on both sides of the measure and at the codec's threshold.
      for (float t : {std::nextafter(ref, 0.0f), ref, std::nextafter(ref, 1e9f), 10.0f}) {
        EXPECT_EQ(detailAbove(img, t, simd), ref > t) << c.w << "x" << c.h << " at " << t;
      }
    }
  }
}

// Random images mixing flat, low-contrast and sharp areas, so that all three outcomes of the
// filter occur; odd sizes and all channel counts.
TEST(FastPostFilter, MatchesPlainFilter) {
  std::mt19937 rng(3);
  for (int channels : {1, 2, 3, 4}) {
    for (int32_t w : {3, 4, 5, 10, 11, 12, 17, 31, 32, 33, 64, 65, 100}) {
      for (int32_t h : {3, 5, 33}) {
        std::vector<uint8_t> img(size_t(w) * h * channels);
        for (size_t i = 0; i < img.size(); ++i) {
          const int area = int(i / 7 % 3);
          const int spread = area == 0 ? 8 : (area == 1 ? 25 : 256);
          img[i] = uint8_t(100 + int(rng() % uint32_t(spread)) - spread / 2);
        }
        std::vector<uint8_t> ref = img;
        plain::postFilter(ref.data(), w, h, channels);
        for (SimdLevel simd : supportedLevels()) {
          std::vector<uint8_t> fast = img;
          postFilter(fast.data(), w, h, channels, simd);
          EXPECT_EQ(fast, ref) << "variant " << int(simd) << ", " << w << "x" << h << "x"
                               << channels;
        }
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
