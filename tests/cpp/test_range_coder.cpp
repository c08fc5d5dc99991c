#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/range_coder.h"

namespace wup {
namespace {

struct Decision {
  int slot;
  int bit;
};

ByteBuffer encodeAll(const std::vector<Decision>& decisions) {
  RangeEncoder enc;
  ProbabilityModel model;
  for (const Decision& d : decisions) enc.encodeBit(model, d.slot, d.bit);
  enc.flush();
  return enc.output();
}

std::vector<int> decodeAll(const ByteBuffer& payload, const std::vector<Decision>& decisions) {
  RangeDecoder dec(payload.data(), payload.size());
  ProbabilityModel model;
  std::vector<int> bits;
  for (const Decision& d : decisions) bits.push_back(dec.decodeBit(model, d.slot));
  return bits;
}

TEST(RangeCoder, EmptyEncoderFlushesFiveZeroBytes) {
  EXPECT_EQ(encodeAll({}), ByteBuffer(5, 0));
}

TEST(RangeCoder, EmptyPayloadDecodesZeroBits) {
  RangeDecoder dec(nullptr, 0);
  ProbabilityModel model;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(dec.decodeBit(model, i % kNumSlots), 0);
}

TEST(RangeCoder, ProbabilitiesSettleAt2017And31) {
  ProbabilityModel model;
  RangeEncoder enc;
  for (int i = 0; i < 500; ++i) {
    enc.encodeBit(model, 3, 0);
    enc.encodeBit(model, 4, 1);
  }
  EXPECT_EQ(model.p[3], 2017);
  EXPECT_EQ(model.p[4], 31);
  enc.encodeBit(model, 3, 0);
  enc.encodeBit(model, 4, 1);
  EXPECT_EQ(model.p[3], 2017);
  EXPECT_EQ(model.p[4], 31);
  EXPECT_EQ(model.p[5], kProbInit);
}

TEST(RangeCoder, AdaptationFormsAgreeForEveryProbability) {
  for (uint32_t p = 0; p <= kProbOne; ++p) {
    for (const uint32_t ones : {0u, ~0u}) {
      uint16_t expected = uint16_t(p), selected = uint16_t(p), known = uint16_t(p);
      ones ? adaptAfterOne(expected) : adaptAfterZero(expected);
      adaptAfter(selected, ones);
      adaptAfterKnown(known, ones);
      ASSERT_EQ(selected, expected) << "p " << p << " ones " << ones;
      ASSERT_EQ(known, expected) << "p " << p << " ones " << ones;
    }
  }
}

// Random decisions with skewed and balanced slots; long runs of unlikely bits push carries
// through runs of pending 0xFF bytes.
std::vector<Decision> randomDecisions(uint32_t seed, size_t count) {
  std::mt19937 rng(seed);
  std::vector<Decision> out;
  for (size_t i = 0; i < count; ++i) {
    const int slot = int(rng() % kNumSlots);
    const int skew = slot % 4;  // 0: balanced, 1..3: mostly zeros or ones, with surprises
    int bit = int(rng() & 1);
    if (skew == 1) bit = rng() % 16 == 0;
    if (skew == 2) bit = rng() % 16 != 0;
    if (skew == 3) bit = (i / 1000) % 2;
    out.push_back({slot, bit});
  }
  return out;
}

TEST(RangeCoder, RoundTripAndPayloadShape) {
  for (uint32_t seed : {1u, 2u, 3u, 99u}) {
    const std::vector<Decision> decisions = randomDecisions(seed, 200000);
    const ByteBuffer payload = encodeAll(decisions);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], 0) << "the first byte is the initial cache byte";
    std::vector<int> expected;
    for (const Decision& d : decisions) expected.push_back(d.bit);
    EXPECT_EQ(decodeAll(payload, decisions), expected) << "seed " << seed;

    ByteBuffer extended = payload;
    extended.insert(extended.end(), {0xFF, 0x12, 0x00, 0x7F});
    EXPECT_EQ(decodeAll(extended, decisions), expected) << "appended bytes are ignored";
  }
}

TEST(RangeCoder, CarryReachesHeldBackBytes) {
  // Many certain zeros shrink the range slowly while low stays put; a one with a large bound
  // then adds into held-back 0xFF bytes. The round trip proves the carry landed correctly.
  std::vector<Decision> decisions;
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < 60; ++i) decisions.push_back({0, 1});
    for (int i = 0; i < 3; ++i) decisions.push_back({0, 0});
    for (int i = 0; i < 40; ++i) decisions.push_back({1, round % 3 == 0});
  }
  const ByteBuffer payload = encodeAll(decisions);
  std::vector<int> expected;
  for (const Decision& d : decisions) expected.push_back(d.bit);
  EXPECT_EQ(decodeAll(payload, decisions), expected);
}

// A carry can arrive while the top byte of low is 0xFF; the held-back bytes take it then too.
// After slot 147 has become nearly certain of a 0, these 163 decisions leave low just below
// 2^32 with the interval reaching past it, and two unlikely ones on slot 147 carry into it.
TEST(RangeCoder, CarryWhileTopByteIsFF) {
  std::vector<Decision> decisions(300, Decision{147, 0});
  std::mt19937 rng(1123);
  const auto randomDecision = [&rng] {
    const uint32_t r = rng();
    return Decision{int(r % 100), (r >> 8) % 8 == 0};
  };
  for (int i = 0; i < 163; ++i) decisions.push_back(randomDecision());
  decisions.insert(decisions.end(), 2, Decision{147, 1});
  for (int i = 0; i < 1000; ++i) decisions.push_back(randomDecision());
  std::vector<int> expected;
  for (const Decision& d : decisions) expected.push_back(d.bit);
  EXPECT_EQ(decodeAll(encodeAll(decisions), decisions), expected);
}

}  // namespace
}  // namespace wup
