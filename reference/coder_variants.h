// The coefficient coder's variants that the codec never picks itself, for the tests that hold
// them to the codec's own: any instruction-set variant of the encoder, and list entries of 64
// bits on planes of any size.
#pragma once

#include <cstdint>

#include "codec/coefficient_coder.h"
#include "codec/simd.h"
#include "codec/subband_layout.h"

namespace wup {

// Entries of the coder's lists of insignificant positions and of sets. The coder takes 64-bit
// entries (kWide) only for planes whose positions fill 32 bits (2^29 positions or more) and
// 32-bit ones (kFitted) below; kWide asks for 64-bit entries on every plane, so that the wide
// form can be held to the fitted one on small planes. Both code the same stream.
enum class ListEntries { kFitted, kWide };

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout, SimdLevel level, ListEntries entries);
void decodeSignificant(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                       int32_t topBitPlane, SignificantSet& out, uint32_t* contextWords,
                       ListEntries entries);

}  // namespace wup
