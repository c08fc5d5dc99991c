// The image kernels of pixel_kernels.h instantiated for AVX2. CMake builds this file with -mavx2
// (never FMA); built without the flag, as by one compiler call over every file, the pragma
// below asks g++ for the same. Only the headers the kernels need come after it, and what they
// define here has internal linkage, so no inline function of another file is made for AVX2.
#include "codec/image_kernels_avx2.h"

#include <cstddef>
#include <cstdint>

#include "codec/format.h"

#ifdef WUP_SIMD_X86
#if !defined(__AVX2__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC target("avx2")
#define WUP_FOR_AVX2 1
#endif
#if !defined(__AVX2__) && !defined(WUP_FOR_AVX2)
#error "image_kernels_avx2.cpp must be compiled for AVX2 (-mavx2)"
#endif

#include "codec/pixel_kernels.h"

namespace wup {

void greyToBytesAvx2(const float* __restrict luma, uint8_t* __restrict out, int32_t n) {
  greyToBytesOf<Avx2Ops>(luma, out, n);
}

void colourToBytesAvx2(const float* __restrict luma, const float* __restrict u,
                       const float* __restrict v, uint8_t* __restrict out, int32_t n) {
  colourToBytesOf<Avx2Ops>(luma, u, v, out, n);
}

}  // namespace wup
#endif
