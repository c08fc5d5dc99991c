#include "codec/plane_codec.h"

#include <cstring>

#include "codec/coefficient_coder.h"
#include "codec/wavelet.h"

namespace wup {

// Quantisation and dequantisation go band by band: the weight, and so the step of a band, is
// one number for the whole band. The quantised integers reuse the storage of the floats they
// come from (a plane's worth of memory less); they are written with memcpy, which is how the
// language lets a buffer change the type it holds.

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step) {
  CoderScratch scratch;
  encodePlane(enc, model, plane, width, height, step, scratch);
}

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step) {
  CoderScratch scratch;
  return decodePlane(dec, model, width, height, step, scratch);
}

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step, CoderScratch& scratch) {
  const int32_t levels = waveletLevels(width, height);
  forwardDwt2D(plane, width, height, levels);
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  for (int32_t b = 0; b < layout.bandCount(); ++b) {
    const BandRect r = layout.bandRect(b);
    const float delta = step * subbandWeight(r.band, r.level, levels);
    for (int32_t y = r.y0; y < r.y1; ++y) {
      float* row = plane + int64_t(y) * width;
      for (int32_t x = r.x0; x < r.x1; ++x) {
        const int32_t q = quantise(row[x], delta);
        std::memcpy(&row[x], &q, sizeof q);
      }
    }
  }
  encodeCoefficients(enc, model, reinterpret_cast<const int32_t*>(plane), layout, scratch);
}

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step, CoderScratch& scratch) {
  const int32_t levels = waveletLevels(width, height);
  const int32_t top = checkedTopBitPlane(dec, model);
  std::vector<float> x;
  {
    const SubbandLayout layout = buildSubbandLayout(width, height, levels);
    // All bits 0: 0.0f, read as integers 0, which the decoder expects.
    x.assign(size_t(layout.size()), 0.0f);
    decodeCoefficientPasses(dec, model, layout, top, reinterpret_cast<int32_t*>(x.data()),
                            scratch);
    for (int32_t b = 0; b < layout.bandCount(); ++b) {
      const BandRect r = layout.bandRect(b);
      const float weight = subbandWeight(r.band, r.level, levels);
      for (int32_t y = r.y0; y < r.y1; ++y) {
        float* row = x.data() + int64_t(y) * width;
        for (int32_t i = r.x0; i < r.x1; ++i) {
          int32_t q;
          std::memcpy(&q, &row[i], sizeof q);
          row[i] = dequantise(q, step, weight);
        }
      }
    }
  }  // the layout is released before the inverse transform
  inverseDwt2D(x.data(), width, height, levels);
  return x;
}

}  // namespace wup
