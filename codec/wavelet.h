// Separable multi-level CDF 9/7 lifting transform in single precision, in place.
#pragma once

#include <cstdint>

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

// Instruction sets the 2-D transforms have a variant for. Every variant gives the same bits; the
// functions above run the widest one the processor supports.
enum class SimdLevel { kBaseline, kAvx2 };
bool simdLevelSupported(SimdLevel level);

// The 2-D transforms in a chosen variant, so that the tests can hold each one to the plain
// transforms; a level the processor lacks runs the baseline.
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
