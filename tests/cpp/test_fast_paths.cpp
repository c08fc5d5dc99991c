// The fast kernels of the codec against their plain versions: bit-identical results on random
// input, odd and even sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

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

}  // namespace
}  // namespace wup
