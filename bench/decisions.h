// Coded decisions recorded by the counting build (-DWUP_COUNT_DECISIONS=ON) and replayed through
// the range coder alone, so that the coder's own time can be set against the codec's.
#pragma once

#ifdef WUP_COUNT_DECISIONS
#include <cstdint>
#include <vector>

#include "codec/image.h"
#include "codec/range_coder.h"

namespace wup::bench {

// The decisions that `code` codes, in order.
template <class Code>
std::vector<uint16_t> recordDecisions(Code&& code) {
  std::vector<uint16_t> decisions;
  decisionLog().record = &decisions;
  code();
  decisionLog().record = nullptr;
  return decisions;
}

inline ByteBuffer encodeDecisions(const std::vector<uint16_t>& decisions) {
  RangeEncoder enc;
  ProbabilityModel model;
  for (uint16_t d : decisions) enc.encodeBit(model, decisionSlot(d), decisionBit(d));
  enc.flush();
  return enc.takeOutput();
}

// Decodes as many decisions from `coded` as were recorded, in their slots; returns the number
// of ones, so that the work cannot be left out.
inline int decodeDecisions(const ByteBuffer& coded, const std::vector<uint16_t>& decisions) {
  RangeDecoder dec(coded.data(), coded.size());
  ProbabilityModel model;
  int ones = 0;
  for (uint16_t d : decisions) ones += dec.decodeBit(model, decisionSlot(d));
  return ones;
}

}  // namespace wup::bench
#endif
