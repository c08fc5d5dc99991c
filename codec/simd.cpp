#include "codec/simd.h"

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
  static const SimdLevel best =
      simdLevelSupported(SimdLevel::kAvx2) ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
  return best;
}

}  // namespace wup
