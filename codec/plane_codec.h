// One plane of float samples through transform, weighted dead-zone quantiser and coefficient
// coder, and back.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/big_buffer.h"
#include "codec/coefficient_coder.h"
#include "codec/range_coder.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup {

constexpr float kQuantiserRounding = 0.35f;

// Dead-zone quantiser: magnitudes below 0.65 * delta become 0.
inline int32_t quantise(float c, float delta) {
  const int32_t m = int32_t(std::fabs(c) / delta + kQuantiserRounding);
  return c < 0 ? -m : m;
}

// No reconstruction offset: q comes back as (q * step) * weight.
inline float dequantise(int32_t q, float step, float weight) { return float(q) * step * weight; }

// A plane of floats in a large working array (zeroed at the start unless made unset).
using FloatPlane = BigBuffer<float>;

// Transforms the plane in place (its contents are lost) and codes it.
void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step);

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step);

// The codec's own paths. Encoding: a plane whose rows makeRow makes (see forwardDwt2D), into
// `plane`'s memory, with the coder's working memory supplied by the caller, who reuses it for
// the planes of one image.
void encodePlane(RangeEncoder& enc, ProbabilityModel& model, const RowFunction& makeRow,
                 float* plane, int32_t width, int32_t height, float step, CoderScratch& scratch);

constexpr const char* kErrReduceBeyondLevels = "decodeImage: reduce beyond the transform's levels";

// Decoding at a reduced size: the plane with all but its finest `kept` transform levels undone,
// as the samples of the picture reduced 2^kept times in each direction (each side halved kept
// times, rounding up), centred like the plane's. kept may be 0 .. waveletLevels of the plane
// (std::runtime_error with kErrReduceBeyondLevels otherwise). The low-pass sample i lies on
// the plane's sample 2^kept i; it is resampled `shift` of a reduced sample onwards (right and
// down, cubic interpolation), so that the caller can centre it where it wants.
struct ReducedPlane {
  std::vector<float> samples;
  int32_t width = 0, height = 0;
};
ReducedPlane decodePlaneReduced(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                                int32_t height, float step, int32_t kept, float shift);

// The same, its decisions recorded for a range coder that codes them later (the passes read
// no probabilities); `out` is not finished. The rows are made, transformed and quantised in
// parts run by `parallel` where given (makeRow as the forward transform in parts calls it), the
// passes on the calling thread; `quantised`, where given, is called in between.
void recordPlane(DecisionRecorder& out, const RowFunction& makeRow, float* plane, int32_t width,
                 int32_t height, float step, CoderScratch& scratch, const ParallelParts* parallel,
                 const std::function<void()>& quantised = nullptr);

// A plane's dequantised coefficients, before the inverse transform (inverseDwt2D with
// waveletLevels(width, height) levels finishes it), in two steps, so that only the first need
// run in stream order: the passes, which leave the significant coefficients in a list, then
// their values in the plane's memory (in parts run by `parallel`), on any thread.
struct SignificantPlane {
  FloatPlane memory;  // the passes' working memory, then the plane
  SignificantSet significant{0, true};
  int32_t width = 0, height = 0, levels = 0;
  float step = 0.0f;
};
SignificantPlane decodePlaneSignificant(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                                        int32_t height, float step);
FloatPlane dequantisedPlane(SignificantPlane&& coded, const ParallelParts& parallel);

// Decoding: a plane whose finest transform level is undone as its rows are read, in order.
// The coefficient coder works in the memory of the plane.
struct PlaneRows {
  FloatPlane plane;
  InverseRows rows;
};
PlaneRows decodePlaneRows(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                          int32_t height, float step);

}  // namespace wup
