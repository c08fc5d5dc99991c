// Instruction-set variants of the vector kernels, chosen once at run time.
#pragma once

namespace wup {

// Instruction sets the kernels have a variant for. Every variant gives the same bits; the
// codec runs the widest one the processor supports.
enum class SimdLevel { kBaseline, kAvx2 };

bool simdLevelSupported(SimdLevel level);

// The widest variant this processor supports (found once).
SimdLevel bestSimdLevel();

}  // namespace wup
