// The decoder's pixel kernels written once over the vector operations of vector_ops.h, for the
// translation unit of each instruction set to instantiate. Include after vector_ops.h.
#pragma once

#include <cstdint>

#include "codec/format.h"
#include "codec/image_kernels.h"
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
      const typename V::F y = V::loadQuarter(luma + i, k);
      const typename V::F uu = V::loadQuarter(u + i, k), vv = V::loadQuarter(v + i, k);
      colourLanes<V>(y, uu, vv, r[k], g[k], b[k]);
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

// The upsampled chroma of output column x (ImageKernels::upsampleRow, one sample).
WUP_VECTOR_INLINE float upsampleOne(const ChromaUpsampler& up, const float* r0, const float* r1,
                                    float fy, float gy, int32_t x) {
  const int32_t x0 = up.x0()[x], x1 = up.x1()[x];
  const float fx = up.fx()[x], gx = up.gx()[x];
  const float w00 = gx * gy, w10 = fx * gy, w01 = gx * fy, w11 = fx * fy;
  float a = w10 * r0[x1] + w00 * r0[x0];
  a = a + w01 * r1[x0];
  return a + w11 * r1[x1];
}

// 2 * kLanes outputs a step from x (odd) on, in a row whose taps are regular: output x + 2j and
// x + 2j + 1 take taps k + j and k + j + 1 with k = (x - 1) / 2, so the samples from k and from
// k + 1 each duplicated give them all, and the weights repeat every two outputs (those of
// outputs 1 .. kLanes serve every lane). Each output sums its four terms as upsampleOne does.
// Returns the first x it did not write.
template <class V>
WUP_VECTOR_INLINE int32_t upsampleRuns(const ChromaUpsampler& up, const float* __restrict r0,
                                       const float* __restrict r1, float fy, float gy,
                                       float* __restrict out, int32_t x) {
  using F = typename V::F;
  constexpr int32_t kStep = 2 * V::kLanes;
  if (!up.fitsLanes(x, kStep)) return x;  // (and outputs 1 .. kStep may not exist)
  const F fyv = V::set(fy), gyv = V::set(gy);
  const F fx = V::load(up.fx() + 1), gx = V::load(up.gx() + 1);
  const F w00 = V::mul(gx, gyv), w10 = V::mul(fx, gyv), w01 = V::mul(gx, fyv),
          w11 = V::mul(fx, fyv);
  const auto blend = [&](F a0, F a1, F b0, F b1) {
    const F s = V::add(V::add(V::mul(w10, a1), V::mul(w00, a0)), V::mul(w01, b0));
    return V::add(s, V::mul(w11, b1));
  };
  // Locals: the stores must not seem to change the upsampler's sizes.
  const int32_t width = up.width(), halfWidth = up.halfWidth();
  for (; ChromaUpsampler::fitsLanes(x, kStep, width, halfWidth); x += kStep) {
    const int32_t k = (x - 1) / 2;
    const F a = V::load(r0 + k), an = V::load(r0 + k + 1);
    const F b = V::load(r1 + k), bn = V::load(r1 + k + 1);
    V::storePairs(out + x,
                  blend(V::pairsLow(a), V::pairsLow(an), V::pairsLow(b), V::pairsLow(bn)),
                  blend(V::pairsHigh(a), V::pairsHigh(an), V::pairsHigh(b), V::pairsHigh(bn)));
  }
  return x;
}

// ImageKernels::upsampleRow: the first and last outputs, and rows whose taps are not regular,
// one at a time; the rest in runs of each given width, widest first.
template <class... Widths>
WUP_VECTOR_INLINE void upsampleRowOf(const ChromaUpsampler& up, const float* __restrict r0,
                                     const float* __restrict r1, float fy, float gy,
                                     float* __restrict out) {
  const int32_t width = up.width();
  int32_t x = 0;
  out[x] = upsampleOne(up, r0, r1, fy, gy, x);
  ++x;
  if (up.regular()) ((x = upsampleRuns<Widths>(up, r0, r1, fy, gy, out, x)), ...);
  for (; x < width; ++x) out[x] = upsampleOne(up, r0, r1, fy, gy, x);
}

}  // namespace
}  // namespace wup
