// The image kernels compiled for AVX2, each in image_kernels_avx2.cpp: the one translation unit
// built for that instruction set. Called only through the AVX2 table of image_kernels.cpp, where
// the processor has it.
#pragma once

#include <cstdint>

#include "codec/image_kernels.h"
#include "codec/simd.h"

#ifdef WUP_SIMD_X86
namespace wup {

void greyToBytesAvx2(const float* luma, uint8_t* out, int32_t n);
void colourToBytesAvx2(const float* luma, const float* u, const float* v, uint8_t* out,
                       int32_t n);
void upsampleRowAvx2(const ChromaUpsampler& up, const float* r0, const float* r1, float fy,
                     float gy, float* out);
void greySamplesAvx2(const uint8_t* grey, int32_t n, float* out);
void blockMeansAvx2(const float* r0, const float* r1, int32_t n, float* out);
void filterRowAvx2(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
                   int32_t rowBytes, int32_t c, int32_t end, FilterScratch& s);

}  // namespace wup
#endif
