#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "codec/coefficient_coder.h"
#include "codec/wavelet.h"
#include "reference/coefficient_values.h"

namespace wup {
namespace {

// Slot values after coding T show which slots saw which bits: one zero moves a fresh slot to
// 1056, one one to 992.
TEST(TopBitPlane, ExpGolombSlots) {
  constexpr uint16_t kZero = 1056, kOne = 992;
  struct Case {
    int top;
    std::vector<std::pair<int, uint16_t>> slots;
  };
  const Case cases[] = {
      {0, {{0, kOne}}},
      {1, {{0, kZero}, {1, kOne}, {24, kZero}}},
      {2, {{0, kZero}, {1, kOne}, {24, kOne}}},
      {3, {{0, kZero}, {1, kZero}, {2, kOne}, {25, kZero}, {24, kZero}}},
      {6, {{0, kZero}, {1, kZero}, {2, kOne}, {25, kOne}, {24, kOne}}},
      {7, {{0, kZero}, {1, kZero}, {2, kZero}, {3, kOne}, {26, kZero}, {25, kZero}, {24, kZero}}},
  };
  for (const Case& c : cases) {
    RangeEncoder enc;
    ProbabilityModel model;
    encodeTopBitPlane(enc, model, c.top);
    int touched = 0;
    for (int s = 0; s < kNumSlots; ++s) touched += model.p[s] != kProbInit;
    EXPECT_EQ(touched, int(c.slots.size())) << "T " << c.top;
    for (auto [slot, value] : c.slots) EXPECT_EQ(model.p[slot], value) << "T " << c.top;

    enc.flush();
    RangeDecoder dec(enc.output().data(), enc.output().size());
    ProbabilityModel dmodel;
    EXPECT_EQ(decodeTopBitPlane(dec, dmodel), c.top);
  }
}

TEST(TopBitPlane, AllZeroPayloadIsRefused) {
  RangeDecoder dec(nullptr, 0);
  ProbabilityModel model;
  EXPECT_EQ(decodeTopBitPlane(dec, model), (1 << 23) - 1);
  RangeDecoder dec2(nullptr, 0);
  ProbabilityModel model2;
  EXPECT_THROW(checkedTopBitPlane(dec2, model2), std::runtime_error);
}

std::vector<int32_t> roundTrip(const std::vector<int32_t>& coef, const SubbandLayout& layout,
                               size_t* payloadSize = nullptr) {
  RangeEncoder enc;
  ProbabilityModel model;
  encodeCoefficients(enc, model, coef.data(), layout);
  enc.flush();
  if (payloadSize) *payloadSize = enc.output().size();
  RangeDecoder dec(enc.output().data(), enc.output().size());
  ProbabilityModel dmodel;
  return decodeCoefficients(dec, dmodel, layout);
}

TEST(CoefficientCoder, AllZeroPlane) {
  const SubbandLayout layout = buildSubbandLayout(64, 64, 3);
  const std::vector<int32_t> zeros(64 * 64, 0);
  RangeEncoder enc;
  ProbabilityModel model;
  encodeCoefficients(enc, model, zeros.data(), layout);
  // T = 0 as a single 1 with slot 0; then one 0 per root for significance (no neighbours,
  // no parent: slot 48) and one 0 per root for its descendant set (slot 124).
  EXPECT_EQ(model.p[0], 992);
  for (int s = 0; s < kNumSlots; ++s) {
    if (s != 0 && s != 48 && s != 124) {
      EXPECT_EQ(model.p[s], kProbInit) << "slot " << s;
    }
  }
  EXPECT_GT(model.p[48], kProbInit);
  EXPECT_GT(model.p[124], kProbInit);
  EXPECT_EQ(roundTrip(zeros, layout), zeros);
}

TEST(CoefficientCoder, TopBitPlaneThirtyKeepsThirtyOneBitMagnitudes) {
  // No encoder writes it, but a decoder takes it: the values span every bit of an int32.
  const SubbandLayout layout = buildSubbandLayout(64, 64, 3);
  std::vector<int32_t> coef(64 * 64, 0);
  coef[0] = 2147483647;
  coef[9] = -2147483647;
  coef[64 * 40 + 3] = 1 << 30;
  coef[64 * 63 + 63] = -1;
  EXPECT_EQ(roundTrip(coef, layout), coef);
}

TEST(CoefficientCoder, RoundTripsSparseDeepAndDenseValues) {
  std::mt19937 rng(5);
  for (auto [w, h] : {std::pair{64, 64}, std::pair{288, 288}, std::pair{96, 32},
                      std::pair{33, 17}, std::pair{1, 1}}) {
    const SubbandLayout layout = buildSubbandLayout(w, h, waveletLevels(w, h));
    const int32_t n = w * h;
    // Dense: wide range of magnitudes and both signs.
    std::vector<int32_t> dense(n);
    for (int32_t& v : dense) {
      const int bits = int(rng() % 12);
      v = int32_t(rng() % (1u << bits)) * ((rng() & 1) ? -1 : 1);
    }
    EXPECT_EQ(roundTrip(dense, layout), dense) << w << "x" << h;

    // Sparse: a few values deep in the trees below all-zero ancestors, powers of two, one and
    // the largest magnitude an encoder may see.
    std::vector<int32_t> sparse(n, 0);
    sparse[n - 1] = -1;
    if (n > 10) {
      sparse[n / 2] = 1 << 12;
      sparse[n / 3] = -(1 << 29) - 12345;
      sparse[n - 7] = (1 << 30) - 1;
    }
    EXPECT_EQ(roundTrip(sparse, layout), sparse) << w << "x" << h;
  }
}

// From 2^23 positions on the encoder takes the path that fetches a split set's children ahead.
TEST(CoefficientCoder, RoundTripsALargePlane) {
  const int32_t w = 4096, h = 2048;
  const SubbandLayout layout = buildSubbandLayout(w, h, waveletLevels(w, h));
  std::mt19937 rng(9);
  std::vector<int32_t> values(size_t(w) * h, 0);
  for (int i = 0; i < 20000; ++i) {
    const int32_t v = int32_t(1 + rng() % 1000);
    values[rng() % values.size()] = (rng() & 1) ? v : -v;
  }
  EXPECT_TRUE(roundTrip(values, layout) == values);
}

TEST(CoefficientCoder, PlanesContinueOneCoderAndModel) {
  const SubbandLayout a = buildSubbandLayout(64, 64, 3), b = buildSubbandLayout(32, 32, 2);
  std::vector<int32_t> ca(64 * 64), cb(32 * 32);
  for (size_t i = 0; i < ca.size(); ++i) ca[i] = int32_t(i % 7) - 3;
  for (size_t i = 0; i < cb.size(); ++i) cb[i] = int32_t(i % 5) * 9 - 20;
  RangeEncoder enc;
  ProbabilityModel model;
  enc.encodeBit(model, 48, 1);
  encodeCoefficients(enc, model, ca.data(), a);
  encodeCoefficients(enc, model, cb.data(), b);
  enc.flush();
  RangeDecoder dec(enc.output().data(), enc.output().size());
  ProbabilityModel dmodel;
  EXPECT_EQ(dec.decodeBit(dmodel, 48), 1);
  EXPECT_EQ(decodeCoefficients(dec, dmodel, a), ca);
  EXPECT_EQ(decodeCoefficients(dec, dmodel, b), cb);
}

}  // namespace
}  // namespace wup
