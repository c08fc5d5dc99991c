// The lifting steps of the line transform, one sample at a time, exactly as the transform is
// defined; the fast passes must give the same bits.
#pragma once

#include <cstdint>

namespace wup {

// Neighbours are clamped into their half (symmetric extension):
// s[i + 1] past the end reads s[ns - 1]; d[i - 1] before the start reads d[0];
// d[i] past the end (odd n) reads d[nd - 1].

// d[i] += c * (s[i + 1] + s[i])
inline void liftPredict(float* d, const float* s, int32_t nd, int32_t ns, float c) {
  for (int32_t i = 0; i < nd; ++i) {
    const float right = s[i + 1 < ns ? i + 1 : ns - 1];
    d[i] = d[i] + c * (right + s[i]);
  }
}

// s[i] += c * (d[i] + d[i - 1])
inline void liftUpdate(float* s, const float* d, int32_t ns, int32_t nd, float c) {
  for (int32_t i = 0; i < ns; ++i) {
    const float cur = d[i < nd ? i : nd - 1];
    const float left = d[i > 0 ? i - 1 : 0];
    s[i] = s[i] + c * (cur + left);
  }
}

}  // namespace wup
