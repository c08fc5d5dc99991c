// The coefficient decoder's result as a whole plane of values, for the tests and benchmarks: the
// codec itself takes the significant positions only (decodeSignificant).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/coefficient_coder.h"
#include "reference/coder_variants.h"

namespace wup {

// The top bit plane and the passes: the layout's size() coefficients, 0 where not significant.
// Throws kErrBadTopBitPlane as checkedTopBitPlane does.
std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const SubbandLayout& layout,
                                        ListEntries entries = ListEntries::kFitted);

}  // namespace wup
