// Lossless bit-plane coding of one plane's quantised coefficients with set partitioning in
// hierarchical trees, every bit through the adaptive range coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/big_buffer.h"
#include "codec/decision_queue.h"
#include "codec/format.h"
#include "codec/parallel_parts.h"
#include "codec/range_coder.h"
#include "codec/simd.h"
#include "codec/subband_layout.h"

namespace wup {

// The largest top bit plane a decoder takes. Encoders write at most 29 (magnitudes stay below
// 2^30), but a damaged stream may announce 30, whose threshold and values (up to 2^31 - 1)
// still fit 32 bits; above that the stream is refused.
constexpr int kMaxDecodedTopBitPlane = 30;
constexpr const char* kErrBadTopBitPlane = "decodeImage: damaged stream (top bit plane out of range)";

void encodeTopBitPlane(RangeEncoder& enc, ProbabilityModel& model, int topBitPlane);
// Returns the decoded value as the code gives it, which damaged streams make up to 2^24 - 2.
int32_t decodeTopBitPlane(RangeDecoder& dec, ProbabilityModel& model);

// Working memory of the coefficient coder: five bytes per position. One can serve the planes of
// an image in turn, so that each plane reuses the pages of the one before instead of faulting in
// fresh ones; it holds nothing from one plane that the next reads. (The decoder takes the words
// it needs in the memory its plane is going to fill instead.)
struct CoderScratch {
  BigBuffer<uint32_t> contexts;
};

// The positions that became significant, in the order they did, each with its class
// (level << 2 | band, level 0 for the LL band) and its value (the encoder keeps magnitudes, the
// decoder the signed values it has decoded). Every other position of the plane is 0. The
// encoder reads back only classes and values, and keeps no positions.
struct SignificantSet {
  SignificantSet(size_t capacity, bool withPositions)
      : positions(withPositions ? capacity : 0), classes(capacity), values(capacity) {}

  BoundedList<int32_t> positions;
  BoundedList<uint8_t> classes;
  BoundedList<int32_t> values;

  size_t size() const { return classes.size(); }
  void clear() {
    positions.resize(0);
    classes.resize(0);
    values.resize(0);
  }
};

// Codes the width x height coefficients of one plane; magnitudes must stay below 2^30.
void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout);
void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout, CoderScratch& scratch);

// The same for a plane whose finest level is quantised row by row: finestRow takes each row
// (layout.width coefficients) once its finest-level coefficients are final, while it is in the
// cache, and does that part of the coder's preparation there; encode() codes the plane. Rows
// are handed over either all (in any order) or none. Holds on to the layout and the scratch.
class FinestRowEncoder {
 public:
  FinestRowEncoder(const SubbandLayout& layout, CoderScratch& scratch);
  ~FinestRowEncoder();
  FinestRowEncoder(const FinestRowEncoder&) = delete;
  FinestRowEncoder& operator=(const FinestRowEncoder&) = delete;

  void finestRow(int32_t y, const int32_t* row);
  // Instead of finestRow, once the whole plane is quantised: the finest level's rows and the
  // contexts of the passes prepared in parts run by `parallel`.
  void prepare(const int32_t* coefficients, const ParallelParts& parallel);
  void encode(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients);
  // The same decisions recorded instead, for a range coder that codes them in stream order.
  void record(DecisionRecorder& out, const int32_t* coefficients);

 private:
  // The coder in a chosen instruction-set variant, coding with 64-bit list entries where asked
  // (which the coder takes itself only from kWideEntriesFrom positions on): for the variants
  // that only the tests pick (reference/coder_variants.cpp), never used by the codec.
  friend struct CoderVariants;
  FinestRowEncoder(const SubbandLayout& layout, CoderScratch& scratch, SimdLevel simd);
  void encode(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
              bool wideEntries);
  template <class Bits>
  void encodeTo(Bits bits, const int32_t* coefficients, bool wideEntries);

  struct State;
  const SubbandLayout& layout_;
  std::unique_ptr<State> state_;
  int32_t fromLevel_ = 1;  // the levels before it have gone up
  bool contextsSet_ = false;
};

// Decoding takes two steps, so that a damaged top bit plane is refused before the layout of a
// large plane is built: checkedTopBitPlane reads the top bit plane and throws
// kErrBadTopBitPlane above kMaxDecodedTopBitPlane, decodeSignificant does the rest.
int32_t checkedTopBitPlane(RangeDecoder& dec, ProbabilityModel& model);
// The passes, giving the nonzero values only; `out` needs a capacity of the layout's size(),
// with positions. `contextWords` is room for the layout's size() 32-bit words, whatever it
// holds; it is left holding nothing of use.
void decodeSignificant(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                       int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords);

// The same passes with 64-bit list entries where asked, for the tests' variants only (see
// FinestRowEncoder's).
class WideEntryDecoder {
  friend struct CoderVariants;
  static void decodeSignificant(RangeDecoder& dec, ProbabilityModel& model,
                                const SubbandLayout& layout, int32_t topBitPlane,
                                SignificantSet& out, uint32_t* contextWords, bool wideEntries);
};

}  // namespace wup
