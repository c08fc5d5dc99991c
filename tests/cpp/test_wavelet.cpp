/*
 * Checks the wavelet transform one line at a time and then over whole planes, mostly by running a
 * forward transform and its inverse and comparing with the input. Single lines go forward through
 * the plain reference kernel and back through the codec's inverse, so the two must agree on
 * scaling and layout. Expected values rest on that layout, with low-pass coefficients first and
 * high-pass after, and on a gain of kLiftK squared for a constant line.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/wavelet.h"
#include "reference/plain_kernels.h"

namespace wup {
namespace {

TEST(Wavelet, LevelCounts) {
  struct Case {
    int w, h, levels;
  };
  // The smaller side decides: 64 x 4096 gives 3, as 64 x 64 does. A level is gained at 18, 36, 72,
  // 144 and 288, then the count stays at 6, even for 1088.
  const Case cases[] = {{64, 64, 3},     {32, 32, 2},      {16, 16, 1},     {8, 8, 1},
                        {1, 1, 1},       {17, 100, 1},     {18, 18, 2},     {35, 35, 2},
                        {36, 36, 3},     {71, 71, 3},      {72, 72, 4},     {143, 143, 4},
                        {144, 144, 5},   {64, 4096, 3},    {256, 256, 5},   {287, 287, 5},
                        {288, 288, 6},   {1920, 1088, 6},  {960, 544, 6},   {100000, 100000, 6}};
  for (const Case& c : cases) {
    EXPECT_EQ(waveletLevels(c.w, c.h), c.levels) << c.w << " x " << c.h;
  }
}

TEST(Wavelet, ShortLinesUnchanged) {
  float one[1] = {5.0f};
  plain::forwardDwt(one, 1);
  inverseDwt(one, 1);
  EXPECT_EQ(one[0], 5.0f);
  plain::forwardDwt(nullptr, 0);
  inverseDwt(nullptr, 0);
}

TEST(Wavelet, KnownLines) {
  // The low-pass output is the mean 1.5 times kLiftK squared, about 1.513, which gives 2.27.
  float two[2] = {1, 2};
  plain::forwardDwt(two, 2);
  EXPECT_NEAR(two[0], 2.27, 0.005);
  EXPECT_NEAR(two[1], 0.661, 0.0005);

  float three[3] = {1, 2, 3};
  plain::forwardDwt(three, 3);
  EXPECT_NEAR(three[0], 1.80, 0.005);
  EXPECT_NEAR(three[1], 4.26, 0.005);
  EXPECT_EQ(three[2], 0.0f) << "a ramp leaves no high-pass energy";
}

TEST(Wavelet, ConstantAndAlternatingLines) {
  const float k2 = kLiftK * kLiftK;
  for (int n : {2, 3, 8, 17, 64}) {
    std::vector<float> c(n, 10.0f);
    plain::forwardDwt(c.data(), n);
    // An odd line has one more low-pass than high-pass coefficient: n = 17 gives 9 and 8.
    const int ns = (n + 1) / 2;
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(c[i], i < ns ? 10.0f * k2 : 0.0f, 1e-4) << "n " << n << " i " << i;
    }
  }
  for (int n : {2, 8, 64}) {
    std::vector<float> a(n);
    for (int i = 0; i < n; ++i) a[i] = i % 2 ? -3.0f : 3.0f;
    plain::forwardDwt(a.data(), n);
    for (int i = 0; i < n / 2; ++i) EXPECT_NEAR(a[i], 0.0f, 1e-4);
    // The fastest alternation lands wholly in the high-pass half, at about -3.96 for an amplitude
    // of 3.
    for (int i = n / 2; i < n; ++i) EXPECT_NEAR(a[i], -1.32f * 3.0f, 0.02f);
  }
}

TEST(Wavelet, InverseUndoesForwardForEveryLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-128.0f, 128.0f);
  for (int n = 2; n <= 70; ++n) {
    std::vector<float> x(n);
    for (float& v : x) v = dist(rng);
    std::vector<float> y = x;
    plain::forwardDwt(y.data(), n);
    inverseDwt(y.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_NEAR(y[i], x[i], 1e-4) << "n " << n;
  }
}

TEST(Wavelet, Inverse2DUndoesForward2D) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-128.0f, 128.0f);
  struct Case {
    int w, h, levels;
  };
  // Some cases ask for more levels than waveletLevels would give, such as 6 for 33 x 17 where it
  // returns 1, so sides that shrink to one sample must still invert.
  for (const Case& c : {Case{64, 64, 3}, Case{96, 32, 2}, Case{33, 17, 6}, Case{288, 64, 3},
                        Case{5, 3, 4}, Case{1, 9, 2}}) {
    std::vector<float> x(size_t(c.w) * c.h);
    for (float& v : x) v = dist(rng);
    std::vector<float> y = x;
    forwardDwt2D(y.data(), c.w, c.h, c.levels);
    inverseDwt2D(y.data(), c.w, c.h, c.levels);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-3) << c.w << "x" << c.h;
  }
}

TEST(Wavelet, ConstantPlaneConcentratesInLL) {
  const int w = 128, h = 128, levels = 6;
  std::vector<float> p(w * h, 128.0f);
  forwardDwt2D(p.data(), w, h, levels);
  // Each level filters rows and columns, multiplying a constant by kLiftK to the fourth; six
  // levels give the 24th power, about 144, and 128 times that is near 18500.
  const float ll = 128.0f * std::pow(kLiftK, 4 * levels);
  EXPECT_NEAR(ll, 1.85e4f, 100.0f);
  // 128 -> 64 -> 32 -> 16 -> 8 -> 4 -> 2: a 2 x 2 LL band.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = p[y * w + x];
      if (x < 2 && y < 2) {
        // The tolerance is relative, about 1.85 here, because float rounding grows with the size
        // of the value.
        EXPECT_NEAR(v, ll, ll * 1e-4f);
      } else {
        ASSERT_NEAR(v, 0.0f, 0.05f) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace wup
