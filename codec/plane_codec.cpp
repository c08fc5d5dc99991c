#include "codec/plane_codec.h"

#include "codec/coefficient_coder.h"
#include "codec/wavelet.h"

namespace wup {

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  forwardDwt2D(plane, width, height, levels);
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  const int32_t n = layout.size();
  std::vector<int32_t> q(n);
  for (int32_t i = 0; i < n; ++i) q[i] = quantise(plane[i], step * layout.weight(i));
  encodeCoefficients(enc, model, q.data(), layout);
}

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  const int32_t top = checkedTopBitPlane(dec, model);
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  const std::vector<int32_t> q = decodeCoefficientPasses(dec, model, layout, top);
  const int32_t n = layout.size();
  std::vector<float> x(n);
  for (int32_t i = 0; i < n; ++i) x[i] = dequantise(q[i], step, layout.weight(i));
  inverseDwt2D(x.data(), width, height, levels);
  return x;
}

}  // namespace wup
