// The decoder's pixel kernels written once over the vector operations of vector_ops.h, for the
// translation unit of each instruction set to instantiate. Include after vector_ops.h.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "codec/vector_ops.h"

namespace wup {
namespace {

// sampleToByte (image_kernels.h) lane by lane. min(255, v) clamps from above and keeps NaN; the
// clamp at 0 is left out: the mask turns every lane that is not at least 0.5 to 0, negative and
// NaN ones included, which is what sampleToByte gives them.
template <class V>
WUP_VECTOR_INLINE typename V::I byteLanes(typename V::F v) {
  const typename V::F half = V::set(0.5f);
  const typename V::F c = V::min(V::set(255.0f), v);
  return V::truncateWhere(V::add(c, half), V::atLeast(c, half));
}

template <class V>
WUP_VECTOR_INLINE typename V::I greyLanes(typename V::F luma) {
  return byteLanes<V>(V::add(luma, V::set(kSampleOffset)));
}

// rgbOf (format.h) lane by lane, as bytes.
template <class V>
WUP_VECTOR_INLINE void colourLanes(typename V::F luma, typename V::F u, typename V::F v,
                                   typename V::I& r, typename V::I& g, typename V::I& b) {
  const typename V::F y = V::add(luma, V::set(kSampleOffset));
  r = byteLanes<V>(V::add(V::mul(v, V::set(kRedFromCr)), y));
  g = byteLanes<V>(
      V::sub(V::sub(y, V::mul(u, V::set(kGreenFromCb))), V::mul(v, V::set(kGreenFromCr))));
  b = byteLanes<V>(V::add(V::mul(u, V::set(kBlueFromCb)), y));
}

// ImageKernels::greyToBytes: 4 * kLanes samples a step, the rest one at a time.
template <class V>
WUP_VECTOR_INLINE void greyToBytesOf(const float* __restrict luma, uint8_t* __restrict out,
                                     int32_t n) {
  constexpr int32_t kStep = 4 * V::kLanes;
  int32_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    typename V::I q[4];
    for (int k = 0; k < 4; ++k) q[k] = greyLanes<V>(V::loadQuarter(luma + i, k));
    V::storeBytes(out + i, q);
  }
  for (; i < n; ++i) out[i] = uint8_t(greyLanes<ScalarOps>(luma[i]));
}

// ImageKernels::colourToBytes, likewise.
template <class V>
WUP_VECTOR_INLINE void colourToBytesOf(const float* __restrict luma, const float* __restrict u,
                                       const float* __restrict v, uint8_t* __restrict out,
                                       int32_t n) {
  constexpr int32_t kStep = 4 * V::kLanes;
  int32_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    typename V::I r[4], g[4], b[4];
    for (int k = 0; k < 4; ++k) {
      colourLanes<V>(V::loadQuarter(luma + i, k), V::loadQuarter(u + i, k),
                     V::loadQuarter(v + i, k), r[k], g[k], b[k]);
    }
    V::storePixels(out + 3 * size_t(i), r, g, b);
  }
  for (uint8_t* px = out + 3 * size_t(i); i < n; ++i, px += 3) {
    int32_t r, g, b;
    colourLanes<ScalarOps>(luma[i], u[i], v[i], r, g, b);
    px[0] = uint8_t(r);
    px[1] = uint8_t(g);
    px[2] = uint8_t(b);
  }
}

}  // namespace
}  // namespace wup
