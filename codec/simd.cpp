/*
 * Picks the instruction set the vector kernels run with, from the processor and the WUP_SIMD
 * environment variable.
 */
#include "codec/simd.h"

#include <cstdlib>
#include <cstring>

namespace wup {

bool simdLevelSupported(SimdLevel level) {
  switch (level) {
    case SimdLevel::kBaseline:
      return true;
#ifdef WUP_SIMD_X86
    case SimdLevel::kAvx2:
      return __builtin_cpu_supports("avx2");
#endif
    // Off x86, kAvx2 lands here, so bestSimdLevel can ask about it without an #ifdef.
    default:
      return false;
  }
}

bool baselinePinned() {
  const char* pinned = std::getenv("WUP_SIMD");
  return pinned != nullptr && std::strcmp(pinned, "baseline") == 0;
}

SimdLevel bestSimdLevel() {
  // Initialised on the first call, so later changes to WUP_SIMD have no effect.
  static const SimdLevel best = baselinePinned() || !simdLevelSupported(SimdLevel::kAvx2)
                                    ? SimdLevel::kBaseline
                                    : SimdLevel::kAvx2;
  return best;
}

}  // namespace wup
