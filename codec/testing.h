// Entry points that pick a variant of the codec's kernels, for the tests and benchmarks that
// hold each variant to the plain code. The codec itself runs the variant bestSimdLevel() names
// (chosen once per call) and never includes this header but to define them.
#pragma once

#include <cstdint>

#include "codec/coefficient_coder.h"
#include "codec/image.h"
#include "codec/simd.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup {

// A level the processor lacks runs the baseline.

// Transforms (wavelet.h).
void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);
ForwardRows forwardRowsIn(SimdLevel level, float* plane, int32_t width, int32_t height,
                          int32_t levels);
InverseRows inverseRowsIn(SimdLevel level, float* plane, int32_t width, int32_t height,
                          int32_t levels);

// The quantiser's row kernel (plane_codec.h), chosen once per plane: quantise() of n samples in
// place, each integer stored in its sample's place.
using QuantiseRow = void (*)(float* samples, int32_t n, float delta);
QuantiseRow quantiseRowKernel(SimdLevel level);

// The coefficient coder's variants that the codec never picks itself are in the test library
// (reference/coder_variants.h).

// The image level (image_codec.h).
float detailMeasure(const ImageView& image, SimdLevel level);
bool detailAbove(const ImageView& image, float threshold, SimdLevel level);
void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels,
                SimdLevel level);

}  // namespace wup
