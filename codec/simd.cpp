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
    default:
      return false;
  }
}

SimdLevel bestSimdLevel() {
  static const SimdLevel best = [] {
    const char* pinned = std::getenv("WUP_SIMD");
    if (pinned != nullptr && std::strcmp(pinned, "baseline") == 0) return SimdLevel::kBaseline;
    return simdLevelSupported(SimdLevel::kAvx2) ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
  }();
  return best;
}

}  // namespace wup
