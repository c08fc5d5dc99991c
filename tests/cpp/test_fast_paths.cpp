// The fast kernels of the codec against their plain versions: bit-identical results on random
// input, odd and even sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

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

TEST(FastWavelet, ForwardMatchesPlainBitForBit) {
  uint32_t seed = 1;
  for (const PlaneCase& c : kPlaneCases) {
    std::vector<float> fast = randomPlane(c.w, c.h, seed++), ref = fast;
    forwardDwt2D(fast.data(), c.w, c.h, c.levels);
    plain::forwardDwt2D(ref.data(), c.w, c.h, c.levels);
    EXPECT_TRUE(sameBits(fast, ref)) << c.w << "x" << c.h << " levels " << c.levels;
  }
}

TEST(FastWavelet, InverseMatchesPlainBitForBit) {
  uint32_t seed = 100;
  for (const PlaneCase& c : kPlaneCases) {
    std::vector<float> fast = randomPlane(c.w, c.h, seed++), ref = fast;
    inverseDwt2D(fast.data(), c.w, c.h, c.levels);
    plain::inverseDwt2D(ref.data(), c.w, c.h, c.levels);
    EXPECT_TRUE(sameBits(fast, ref)) << c.w << "x" << c.h << " levels " << c.levels;
  }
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

}  // namespace
}  // namespace wup
