#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/plane_codec.h"

namespace wup {
namespace {

TEST(Quantiser, DeadZoneAndReconstruction) {
  struct Case {
    float coefficient, weight;
    int32_t q;
  };
  const Case cases[] = {{7.0f, 1.0f, 0},   {7.5f, 1.0f, 1},   {-7.5f, 1.0f, -1},
                        {-30.0f, 1.0f, -2}, {0.0f, 1.0f, 0},   {-0.0f, 1.0f, 0},
                        {100.0f, 0.72f, 12}, {0.65f * 11.5f + 0.01f, 1.0f, 1},
                        {0.65f * 11.5f - 0.01f, 1.0f, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(quantise(c.coefficient, 11.5f * c.weight), c.q) << c.coefficient;
  }
  EXPECT_EQ(dequantise(1, 11.5f, 1.0f), 11.5f);
  EXPECT_EQ(dequantise(-2, 11.5f, 1.0f), -23.0f);
  EXPECT_EQ(dequantise(12, 11.5f, 0.72f), 12.0f * 11.5f * 0.72f);
  EXPECT_NEAR(dequantise(12, 11.5f, 0.72f), 99.4f, 0.05f);
}

float roundTripError(std::vector<float> plane, int32_t w, int32_t h, float step) {
  const std::vector<float> original = plane;
  RangeEncoder enc;
  ProbabilityModel model;
  encodePlane(enc, model, plane.data(), w, h, step);
  enc.flush();
  RangeDecoder dec(enc.output().data(), enc.output().size());
  ProbabilityModel dmodel;
  const std::vector<float> back = decodePlane(dec, dmodel, w, h, step);
  float worst = 0;
  for (size_t i = 0; i < back.size(); ++i) worst = std::max(worst, std::fabs(back[i] - original[i]));
  return worst;
}

TEST(PlaneCodec, ZeroPlaneAndFineStepRoundTrip) {
  EXPECT_EQ(roundTripError(std::vector<float>(64 * 64, 0.0f), 64, 64, 11.5f), 0.0f);
  std::vector<float> ramp(128 * 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 128; ++x) ramp[y * 128 + x] = float((x * 3 + y * 5) % 256) - 128.0f;
  }
  EXPECT_LT(roundTripError(ramp, 128, 64, 1.0f), 4.0f);
  EXPECT_GT(roundTripError(ramp, 128, 64, 71.0f), roundTripError(ramp, 128, 64, 1.0f));
}

// The codec's path (rows made one at a time, the finest level quantised and handed to the coder
// row by row, one scratch for all planes) writes the stream of the whole-plane path: sizes with
// and without parents on their children's level, no level at all, and scratch smaller and
// larger than the plane. The scratch holds nothing the next plane may read: each plane finds it
// filled with ones.
TEST(PlaneCodec, RowByRowEncodingWritesTheWholePlaneStream) {
  const int32_t sizes[][2] = {{1, 1},   {2, 3},   {17, 9},  {64, 64}, {33, 47},
                              {65, 31}, {1, 40},  {40, 1},  {96, 160}, {288, 288}};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-128.0f, 128.0f);
  CoderScratch scratch;
  for (const auto& size : sizes) {
    const int32_t w = size[0], h = size[1];
    std::vector<float> original(size_t(w) * h);
    for (float& v : original) v = dist(rng) * float(rng() % 4 == 0);
    std::vector<float> plane = original;
    RangeEncoder whole, rows;
    ProbabilityModel wholeModel, rowsModel;
    encodePlane(whole, wholeModel, plane.data(), w, h, 3.0f);
    encodePlane(
        rows, rowsModel,
        [&](int32_t y, float* row) { std::copy_n(&original[size_t(y) * w], w, row); },
        plane.data(), w, h, 3.0f, scratch);
    whole.flush();
    rows.flush();
    EXPECT_TRUE(rows.output() == whole.output()) << w << "x" << h;
    std::memset(scratch.contexts.get(), 0xFF, scratch.contexts.size() * sizeof(uint32_t));
  }
}

}  // namespace
}  // namespace wup
