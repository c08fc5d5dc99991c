// Separable multi-level CDF 9/7 lifting transform in single precision, in place.
#pragma once

#include <cstdint>

#include "codec/simd.h"

namespace wup {

constexpr float kLiftAlpha = -1.5861343f;
constexpr float kLiftBeta = -0.052980117f;
constexpr float kLiftGamma = 0.8829111f;
constexpr float kLiftDelta = 0.44350687f;
constexpr float kLiftK = 1.2301741f;
constexpr int kMaxLevels = 6;

// Level count of a plane: halve the smaller side while it exceeds 8, at most 6 times, at least 1.
int32_t waveletLevels(int32_t width, int32_t height);

// One line of n samples; lines shorter than 2 are left unchanged.
void forwardDwt(float* line, int32_t n);
void inverseDwt(float* line, int32_t n);

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);

// The functions above run the variant bestSimdLevel() names; these run a chosen one, so that the
// tests can hold each variant to the plain transforms; a level the processor lacks runs the
// baseline.
void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);

// The same 2-D transforms done plainly, one row or gathered column at a time through the 1-D
// line transform. The functions above lift blocks of columns side by side and must give the
// same bits; the tests hold them to it.
namespace plain {
void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);
}  // namespace plain

}  // namespace wup
