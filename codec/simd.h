// Instruction-set variants of the vector kernels, chosen once at run time.
#pragma once

// x86 processors, where the variants beyond the baseline exist.
#if defined(__x86_64__) || defined(__i386__)
#define WUP_SIMD_X86 1
#endif

namespace wup {

// Instruction sets the kernels have a variant for. Every variant gives the same bits; the
// codec runs the widest one the processor supports.
enum class SimdLevel { kBaseline, kAvx2 };

bool simdLevelSupported(SimdLevel level);

// Whether the environment sets WUP_SIMD=baseline, so that a whole run of the codec is held to
// the baseline kernels on a processor that has wider ones.
bool baselinePinned();

// The variant the codec runs (found once): the widest this processor supports, or the baseline
// where pinned.
SimdLevel bestSimdLevel();

// Each module keeps its kernels in one table per instruction set (a struct of function
// pointers) and every entry point picks its table here, once: the AVX2 table where `level` asks
// for it and the processor has it, else the baseline. `avx2` is null where the build has none.
template <class Kernels>
const Kernels& kernelsFor(SimdLevel level, const Kernels& baseline, const Kernels* avx2) {
  return avx2 != nullptr && level == SimdLevel::kAvx2 && simdLevelSupported(level) ? *avx2
                                                                                   : baseline;
}

}  // namespace wup
