// Adaptive binary range coder: 32-bit range, 11-bit probabilities, adaptation shift 5,
// carry propagation through a held-back cache byte. Encoder and decoder mirror each other
// around one probability update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "codec/image.h"

namespace wup {

constexpr int kProbBits = 11;
constexpr uint32_t kProbOne = 1u << kProbBits;  // 2048
constexpr uint16_t kProbInit = kProbOne / 2;
constexpr int kAdaptShift = 5;
constexpr uint32_t kTopValue = 1u << 24;

struct ProbabilityModel {
  uint16_t p[kNumSlots];
  ProbabilityModel() {
    for (uint16_t& v : p) v = kProbInit;
  }
};

#ifdef WUP_COUNT_DECISIONS
// Measurement builds only (CMake option WUP_COUNT_DECISIONS): every coded decision is counted
// and, while `record` is set, appended to it as slot << 1 | bit, for the bit coder's
// micro-benchmark.
struct DecisionLog {
  uint64_t count = 0;
  std::vector<uint16_t>* record = nullptr;
};
inline DecisionLog& decisionLog() {
  static thread_local DecisionLog log;
  return log;
}
inline void noteDecision(int slot, int bit) {
  DecisionLog& log = decisionLog();
  ++log.count;
  if (log.record) log.record->push_back(uint16_t(slot << 1 | bit));
}
inline int decisionSlot(uint16_t decision) { return decision >> 1; }
inline int decisionBit(uint16_t decision) { return decision & 1; }
#else
inline void noteDecision(int, int) {}
#endif

// P is the probability of a 0 bit; it stays within 31..2017.
inline void adaptAfterZero(uint16_t& p) { p = uint16_t(p + ((kProbOne - p) >> kAdaptShift)); }
inline void adaptAfterOne(uint16_t& p) { p = uint16_t(p - (p >> kAdaptShift)); }

// One decision without a branch on its bit, given as a mask (all ones for a 1, else 0): both
// outcomes are formed and one is selected. A 0 keeps the lower `bound` of the range, a 1 the
// rest; the probability adapts as above. The encoder moves low, the decoder code, by
// `bound & ones`.
inline uint32_t rangeAfter(uint32_t range, uint32_t bound, uint32_t ones) {
  return (bound & ~ones) | ((range - bound) & ones);
}
inline void adaptAfter(uint16_t& p, uint32_t ones) {
  uint16_t after0 = p, after1 = p;
  adaptAfterZero(after0);
  adaptAfterOne(after1);
  p = uint16_t(after0 ^ ((after0 ^ after1) & ones));
}
// The same in fewer operations, for the encoder, whose bit is known long before: a 1 moves P
// towards 31 instead of 0, and as the shift rounds down (an arithmetic shift of a negative
// difference, as g++ and clang make it), P + ((31 - P) >> 5) is P - (P >> 5).
// The decoder keeps the form above, whose last step follows its comparison more closely.
inline void adaptAfterKnown(uint16_t& p, uint32_t ones) {
  constexpr uint32_t kRoundsDown = (1u << kAdaptShift) - 1;
  const int32_t target = int32_t(kProbOne - (ones & (kProbOne - kRoundsDown)));
  p = uint16_t(p + ((target - int32_t(p)) >> kAdaptShift));
}

class RangeEncoder {
 public:
  RangeEncoder() = default;
  // The payload is appended to `prefix` (the stream header), so that the finished stream needs
  // no second copy.
  explicit RangeEncoder(ByteBuffer prefix) : output_(std::move(prefix)) {}

  void encodeBit(ProbabilityModel& model, int slot, int bit) {
    noteDecision(slot, bit);
    uint16_t& p = model.p[slot];
    const uint32_t bound = (range_ >> kProbBits) * p;  // < 2^21 * 2^11, no overflow
    // Without a branch on the bit: the bits of a plane are often unpredictable. The decoder
    // branches for most bits, where the bit comes out of the comparison and a predicted branch
    // lets the next bit start early.
    const uint32_t ones = 0u - uint32_t(bit != 0);
    low_ += bound & ones;
    range_ = rangeAfter(range_, bound, ones);
    adaptAfterKnown(p, ones);
    if (range_ < kTopValue) {  // one byte restores the range (see RangeDecoder::normalise)
      range_ <<= 8;
      shiftLow();
    }
  }

  void flush() {
    for (int i = 0; i < 5; ++i) shiftLow();
  }

  const ByteBuffer& output() const { return output_; }
  ByteBuffer& output() { return output_; }
  ByteBuffer takeOutput() { return std::move(output_); }

 private:
  void shiftLow() {
    if (uint32_t(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      const uint8_t carry = uint8_t(low_ >> 32);
      uint8_t t = cache_;
      do {
        output_.push_back(uint8_t(t + carry));
        t = 0xFF;
      } while (--pendingCount_ != 0);
      cache_ = uint8_t(low_ >> 24);
    }
    ++pendingCount_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t pendingCount_ = 1;
  ByteBuffer output_;
};

// Thrown by a decoder made to stop at the end of its payload, when it is asked for more.
constexpr const char* kErrPayloadEnded = "decodeImage: truncated stream (the payload has ended)";

class RangeDecoder {
 public:
  // Bytes past the end of the payload read as 0; with `stopAtEnd`, asking for one throws
  // std::runtime_error(kErrPayloadEnded) instead, so that a caller who refuses a stream cut
  // short pays for the bytes it has, not for decoding the rest of the image from zeros.
  RangeDecoder(const uint8_t* data, size_t size, bool stopAtEnd = false)
      : data_(data), size_(size), stopAtEnd_(stopAtEnd) {
    for (int i = 0; i < 5; ++i) code_ = (code_ << 8) | nextByte();
  }

  int decodeBit(ProbabilityModel& model, int slot) {
    uint16_t& p = model.p[slot];
    const uint32_t bound = (range_ >> kProbBits) * p;
    int bit;
    if (code_ < bound) {
      range_ = bound;
      adaptAfterZero(p);
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      adaptAfterOne(p);
      bit = 1;
    }
    normalise();
    noteDecision(slot, bit);
    return bit;
  }

  // The same decision without a branch on its outcome, for bits that are close to random and
  // that the caller does not branch on either (signs, refinement): a mispredicted branch costs
  // more than forming both outcomes.
  int decodeBitUnpredictable(ProbabilityModel& model, int slot) {
    uint16_t& p = model.p[slot];
    const uint32_t bound = (range_ >> kProbBits) * p;
    const uint32_t ones = 0u - uint32_t(code_ >= bound);
    code_ -= bound & ones;
    range_ = rangeAfter(range_, bound, ones);
    adaptAfter(p, ones);
    normalise();
    const int bit = int(ones & 1);
    noteDecision(slot, bit);
    return bit;
  }

  // Bytes asked for so far, those past the end of the payload included.
  size_t position() const { return position_; }

 private:
  uint32_t nextByte() {
    if (position_ < size_) return data_[position_++];
    if (stopAtEnd_) throw std::runtime_error(kErrPayloadEnded);
    ++position_;
    return 0u;
  }
  // A decision leaves at least 2^24 * 31 / 2048 > 2^16 of the range: one byte restores it.
  void normalise() {
    if (range_ < kTopValue) {
      range_ <<= 8;
      code_ = (code_ << 8) | nextByte();
    }
  }

  const uint8_t* data_;
  size_t size_;
  bool stopAtEnd_;
  size_t position_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint32_t code_ = 0;
};

}  // namespace wup
