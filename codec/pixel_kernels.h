// Pixel kernels of the image level written once over the vector operations of vector_ops.h, for
// the translation unit of each instruction set to instantiate.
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

// ---- The encoder's samples ----

// ImageKernels::greySamples: bytes less the level shift, kLanes a step.
template <class V>
WUP_VECTOR_INLINE void greySamplesOf(const uint8_t* __restrict grey, int32_t n,
                                     float* __restrict out) {
  int32_t x = 0;
  for (; x + V::kLanes <= n; x += V::kLanes) {
    V::store(out + x, V::sub(V::bytesToFloats(grey + x), V::set(kSampleOffset)));
  }
  for (; x < n; ++x) out[x] = float(grey[x]) - kSampleOffset;
}

// ImageKernels::blockMeans: each 2 x 2 block summed from 0 in the order r0 left, r0 right, r1
// left, r1 right, then quartered (s / 4 and s * 0.25 are the same real number, so they round
// to the same float), kLanes blocks a step.
template <class V>
WUP_VECTOR_INLINE void blockMeansOf(const float* __restrict r0, const float* __restrict r1,
                                    int32_t n, float* __restrict out) {
  using F = typename V::F;
  int32_t x = 0;
  for (; x + V::kLanes <= n; x += V::kLanes) {
    F e0, o0, e1, o1;
    V::evenOdd(r0 + 2 * x, e0, o0);
    V::evenOdd(r1 + 2 * x, e1, o1);
    F s = V::add(V::zero(), e0);
    s = V::add(s, o0);
    s = V::add(s, e1);
    s = V::add(s, o1);
    V::store(out + x, V::mul(V::inOrder(s), V::set(0.25f)));
  }
  for (; x < n; ++x) {
    float s = 0.0f;
    s += r0[2 * x];
    s += r0[2 * x + 1];
    s += r1[2 * x];
    s += r1[2 * x + 1];
    out[x] = s / 4.0f;
  }
}

// ---- Post-filter ----

// Multipliers for floor division by 9 and by 3 of the filter's 16-bit sums: (v * k) >> 16.
constexpr uint16_t kNinth = 7282, kThird = 21846;
constexpr bool dividesExactly(uint32_t k, uint32_t d, uint32_t maxValue) {
  for (uint32_t v = 0; v <= maxValue; ++v) {
    if ((v * k) >> 16 != v / d) return false;
  }
  return true;
}
static_assert(dividesExactly(kNinth, 9, 9 * 255) && dividesExactly(kThird, 3, 3 * 255),
              "post-filter division multipliers");

WUP_VECTOR_INLINE uint8_t smaller(uint8_t a, uint8_t b) { return a < b ? a : b; }
WUP_VECTOR_INLINE uint8_t larger(uint8_t a, uint8_t b) { return a < b ? b : a; }

// Column sums, minima and maxima of samples [i, rowBytes), one at a time.
WUP_VECTOR_INLINE void filterColumns(const uint8_t* __restrict above,
                                     const uint8_t* __restrict row,
                                     const uint8_t* __restrict below, FilterScratch& s, int32_t i,
                                     int32_t rowBytes) {
  uint16_t* __restrict colSum = s.sum.data();
  uint8_t* __restrict colLo = s.lo.data();
  uint8_t* __restrict colHi = s.hi.data();
  for (; i < rowBytes; ++i) {
    const uint8_t a = above[i], b = row[i], d = below[i];
    colSum[i] = uint16_t(a + b + d);
    colLo[i] = smaller(smaller(a, b), d);
    colHi[i] = larger(larger(a, b), d);
  }
}

// Sums, minima and maxima of the 3 x 3 windows are formed from those of the columns of three
// (integers: any order gives the same results). Samples [i, end), one at a time.
WUP_VECTOR_INLINE void filterSamples(const uint8_t* __restrict row, uint8_t* __restrict out,
                                     const FilterScratch& s, int32_t c, int32_t i, int32_t end) {
  const uint16_t* colSum = s.sum.data();
  const uint8_t* colLo = s.lo.data();
  const uint8_t* colHi = s.hi.data();
  for (; i < end; ++i) {
    const uint16_t sum = uint16_t(colSum[i - c] + colSum[i] + colSum[i + c]);  // <= 9 * 255
    const uint8_t lo = smaller(smaller(colLo[i - c], colLo[i]), colLo[i + c]);
    const uint8_t hi = larger(larger(colHi[i - c], colHi[i]), colHi[i + c]);
    const uint16_t mean = uint16_t(sum / 9), centre = row[i];
    const uint8_t range = uint8_t(hi - lo);
    const uint16_t blend = uint16_t((mean + 2 * centre) / 3);  // <= 765 / 3
    out[i] = uint8_t(range < 12 ? mean : (range < 30 ? blend : centre));
  }
}

// ImageKernels::filterRow: kBytes samples a step, the rest one at a time. The divisions become
// multiplications by 2^16 / 9 and 2^16 / 3 rounded up, which give floor(s / 9) for every
// s <= 9 * 255 and floor(t / 3) for every t <= 3 * 255 (checked above); the comparisons with 12
// and 30 become unsigned minima.
template <class V>
WUP_VECTOR_INLINE void filterRowOf(const uint8_t* __restrict above, const uint8_t* __restrict row,
                                   const uint8_t* __restrict below, uint8_t* __restrict out,
                                   int32_t rowBytes, int32_t c, int32_t end, FilterScratch& s) {
  using B = typename V::B;
  using W = typename V::W;
  constexpr int32_t kBytes = V::kBytes, kHalf = V::kBytes / 2;
  uint16_t* __restrict colSum = s.sum.data();
  uint8_t* __restrict colLo = s.lo.data();
  uint8_t* __restrict colHi = s.hi.data();
  int32_t i = 0;
  for (; i + kBytes <= rowBytes; i += kBytes) {
    const B a = V::loadBytes(above + i), b = V::loadBytes(row + i), d = V::loadBytes(below + i);
    V::storeBytes(colLo + i, V::minBytes(V::minBytes(a, b), d));
    V::storeBytes(colHi + i, V::maxBytes(V::maxBytes(a, b), d));
    for (int h = 0; h < 2; ++h) {
      V::storeWords(colSum + i + kHalf * h,
                    V::addWords(V::addWords(V::widen(above + i, a, h), V::widen(row + i, b, h)),
                                V::widen(below + i, d, h)));
    }
  }
  filterColumns(above, row, below, s, i, rowBytes);
  const W ninth = V::setWords(kNinth), third = V::setWords(kThird);
  const B eleven = V::setBytes(11), twentyNine = V::setBytes(29);
  for (i = c; i + kBytes <= end; i += kBytes) {
    const B lo = V::minBytes(V::minBytes(V::loadBytes(colLo + i - c), V::loadBytes(colLo + i)),
                             V::loadBytes(colLo + i + c));
    const B hi = V::maxBytes(V::maxBytes(V::loadBytes(colHi + i - c), V::loadBytes(colHi + i)),
                             V::loadBytes(colHi + i + c));
    const B range = V::subBytes(hi, lo);
    const B centre = V::loadBytes(row + i);
    W mean[2], blend[2];
    for (int h = 0; h < 2; ++h) {
      const int32_t j = i + kHalf * h;
      const W sum = V::addWords(V::addWords(V::loadWords(colSum + j - c), V::loadWords(colSum + j)),
                                V::loadWords(colSum + j + c));
      mean[h] = V::mulHigh(sum, ninth);
      const W centre16 = V::widen(row + i, centre, h);
      blend[h] = V::mulHigh(V::addWords(mean[h], V::addWords(centre16, centre16)), third);
    }
    const B flat = V::equalBytes(V::minBytes(range, eleven), range);      // range < 12
    const B soft = V::equalBytes(V::minBytes(range, twentyNine), range);  // range < 30
    const B v = V::select(soft, V::narrow(blend[0], blend[1]), centre);
    V::storeBytes(out + i, V::select(flat, V::narrow(mean[0], mean[1]), v));
  }
  filterSamples(row, out, s, c, i, end);
}

}  // namespace
}  // namespace wup
