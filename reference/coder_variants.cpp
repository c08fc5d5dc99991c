/*
 * Forwards two free functions to the coefficient coder's inner entry points, with the variant
 * chosen by the caller. Arguments pass through CoderVariants unchanged, except that the list-entry
 * choice becomes the boolean the coder takes. The encoding side also carries an instruction-set
 * level; the decoding side has none and writes into the caller's set and context words.
 */
#include "reference/coder_variants.h"

namespace wup {

// The coder's hooks for these variants are private to it and to this friend.
struct CoderVariants {
  static void encode(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                     const SubbandLayout& layout, SimdLevel simd, ListEntries entries) {
    // Local to the call, so no working storage carries over between encodes; it outlives the
    // temporary encoder built on it.
    CoderScratch scratch;
    FinestRowEncoder(layout, scratch, simd)
        .encode(enc, model, coefficients, entries == ListEntries::kWide);
  }
  static void decode(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                     int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords,
                     ListEntries entries) {
    WideEntryDecoder::decodeSignificant(dec, model, layout, topBitPlane, out, contextWords,
                                        entries == ListEntries::kWide);
  }
};

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout, SimdLevel level, ListEntries entries) {
  CoderVariants::encode(enc, model, coefficients, layout, level, entries);
}

void decodeSignificant(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                       int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords,
                       ListEntries entries) {
  CoderVariants::decode(dec, model, layout, topBitPlane, out, contextWords, entries);
}

}  // namespace wup
