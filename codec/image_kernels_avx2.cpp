// The image kernels of pixel_kernels.h instantiated for AVX2 (never FMA). The headers of the
// rest of the codec and of the library come first and stay compiled for the baseline; only what
// follows the target pragma is made for AVX2, and all of it has internal linkage but the entry
// points, so the linker can never pick AVX2 code for a caller on another processor (as it could
// an inline function of a header compiled here with -mavx2).
#include "codec/image_kernels_avx2.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/format.h"
#include "codec/image_kernels.h"

#ifdef WUP_SIMD_X86
#include <immintrin.h>  // the intrinsics carry their own targets

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#elif defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define WUP_FOR_AVX2 1

#include "codec/pixel_kernels.h"

namespace wup {

void greyToBytesAvx2(const float* __restrict luma, uint8_t* __restrict out, int32_t n) {
  greyToBytesOf<Avx2Ops>(luma, out, n);
}

void colourToBytesAvx2(const float* __restrict luma, const float* __restrict u,
                       const float* __restrict v, uint8_t* __restrict out, int32_t n) {
  colourToBytesOf<Avx2Ops>(luma, u, v, out, n);
}

// The last few outputs of a row in runs of eight, four lanes wide.
void upsampleRowAvx2(const ChromaUpsampler& up, const float* __restrict r0,
                     const float* __restrict r1, float fy, float gy, float* __restrict out) {
  upsampleRowOf<Avx2Ops, Sse2Ops>(up, r0, r1, fy, gy, out);
}

void greySamplesAvx2(const uint8_t* __restrict grey, int32_t n, float* __restrict out) {
  greySamplesOf<Avx2Ops>(grey, n, out);
}

void blockMeansAvx2(const float* __restrict r0, const float* __restrict r1, int32_t n,
                    float* __restrict out) {
  blockMeansOf<Avx2Ops>(r0, r1, n, out);
}

void filterRowAvx2(const uint8_t* __restrict above, const uint8_t* __restrict row,
                   const uint8_t* __restrict below, uint8_t* __restrict out, int32_t rowBytes,
                   int32_t c, int32_t end, FilterScratch& s) {
  filterRowOf<Avx2Ops>(above, row, below, out, rowBytes, c, end, s);
}

}  // namespace wup

#if defined(__clang__)
#pragma clang attribute pop
#elif defined(__GNUC__)
#pragma GCC pop_options
#endif
#endif
