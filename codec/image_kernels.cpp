#include "codec/image_kernels.h"

#ifdef WUP_SIMD_X86
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/image_kernels_avx2.h"
#include "codec/pixel_kernels.h"

namespace wup {

namespace {

// ---------------------------------------------------------------------------------------------
// Scalar pieces shared by every variant (the ends of rows, and the baseline where no vector
// form exists).

template <Transform T>
inline void transformPixels(const uint8_t* rgb, int32_t x, int32_t n, float* out) {
  constexpr ColourWeights k = colourWeights<T>();
  for (const uint8_t* p = rgb + 3 * size_t(x); x < n; ++x, p += 3) {
    out[x] = combineColour<T>(float(p[0]) * k.r, float(p[1]) * k.g, float(p[2]) * k.b);
  }
}

inline float detailTerm(const float* g, const float* up, int32_t x) {
  return std::fabs(g[x] - g[x - 1]) + std::fabs(g[x] - up[x]);
}

// ---------------------------------------------------------------------------------------------
// Baseline: SSE2 where the target has it, otherwise scalar.

// The pixel kernels of pixel_kernels.h, in their SSE2 form where the target has it (every x86-64
// processor), otherwise scalar.
#if defined(__SSE2__)
using BaselineOps = Sse2Ops;
#else
using BaselineOps = ScalarOps;
#endif

void greyToBytesBaseline(const float* __restrict luma, uint8_t* __restrict out, int32_t n) {
  greyToBytesOf<BaselineOps>(luma, out, n);
}

void colourToBytesBaseline(const float* __restrict luma, const float* __restrict u,
                           const float* __restrict v, uint8_t* __restrict out, int32_t n) {
  colourToBytesOf<BaselineOps>(luma, u, v, out, n);
}

void upsampleRowBaseline(const ChromaUpsampler& up, const float* __restrict r0,
                         const float* __restrict r1, float fy, float gy, float* __restrict out) {
#if defined(__SSE2__)
  upsampleRowOf<Sse2Ops>(up, r0, r1, fy, gy, out);
#else
  upsampleRowOf<>(up, r0, r1, fy, gy, out);
#endif
}

void filterRowBaseline(const uint8_t* __restrict above, const uint8_t* __restrict row,
                       const uint8_t* __restrict below, uint8_t* __restrict out, int32_t rowBytes,
                       int32_t c, int32_t end, FilterScratch& s) {
#if defined(__SSE2__)
  filterRowOf<Sse2Ops>(above, row, below, out, rowBytes, c, end, s);
#else
  filterColumns(above, row, below, s, 0, rowBytes);
  filterSamples(row, out, s, c, c, end);
#endif
}

// The products of every byte value with the three coefficients of a transform, so that a
// pixel costs three lookups instead of three conversions and multiplications: the same
// single-precision products, combined by the same additions in the same order.
template <Transform T>
struct ProductTable {
  ProductTable() {
    constexpr ColourWeights k = colourWeights<T>();
    for (int i = 0; i < 256; ++i) {
      r[i] = float(i) * k.r;
      g[i] = float(i) * k.g;
      b[i] = float(i) * k.b;
    }
  }
  float r[256], g[256], b[256];
};

template <Transform T>
void transformRowBaseline(const uint8_t* __restrict rgb, int32_t n, float* __restrict out) {
  static const ProductTable<T> table;
  const uint8_t* p = rgb;
  for (int32_t x = 0; x < n; ++x, p += 3) {
    out[x] = combineColour<T>(table.r[p[0]], table.g[p[1]], table.b[p[2]]);
  }
}

// The scalar form: the compiler vectorises its loop for SSE2 as well as the SSE2 form does.
void blockMeansBaseline(const float* __restrict r0, const float* __restrict r1, int32_t n,
                        float* __restrict out) {
  blockMeansOf<ScalarOps>(r0, r1, n, out);
}

// Grey value of a pixel by the integer sum of its samples.
struct GreyTable {
  GreyTable() {
    for (int i = 0; i <= 3 * 255; ++i) of[i] = float(i) / 3.0f;
  }
  float of[3 * 255 + 1];
};

void greyValuesBaseline(const uint8_t* __restrict rgb, int32_t n, float* __restrict out) {
  static const GreyTable grey;
  const uint8_t* p = rgb;
  for (int32_t x = 0; x < n; ++x, p += 3) out[x] = grey.of[p[0] + p[1] + p[2]];
}

double detailTermsBaseline(const float* __restrict g, const float* __restrict up, int32_t last,
                           float* __restrict t) {
  for (int32_t x = 1; x <= last; ++x) t[x] = detailTerm(g, up, x);
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  int32_t x = 1;
  for (; x + 3 <= last; x += 4) {
    for (int k = 0; k < 4; ++k) lane[k] += double(t[x + k]);
  }
  for (; x <= last; ++x) lane[0] += double(t[x]);
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

void greySumsBaseline(const uint8_t* __restrict rgb, int32_t n, uint16_t* __restrict out) {
  const uint8_t* p = rgb;
  for (int32_t x = 0; x < n; ++x, p += 3) out[x] = uint16_t(p[0] + p[1] + p[2]);
}

uint64_t detailSumOfBaseline(const uint16_t* __restrict s, const uint16_t* __restrict up,
                             int32_t last) {
  uint64_t sum = 0;
  for (int32_t x = 1; x <= last; ++x) {
    sum += uint32_t(std::abs(s[x] - s[x - 1]) + std::abs(s[x] - up[x]));
  }
  return sum;
}

// The scalar form, which the compiler vectorises sixteen bytes at a time.
void greySamplesBaseline(const uint8_t* __restrict grey, int32_t n, float* __restrict out) {
  greySamplesOf<ScalarOps>(grey, n, out);
}

const ImageKernels kBaseline = {
    greyToBytesBaseline,
    colourToBytesBaseline,
    upsampleRowBaseline,
    filterRowBaseline,
    greySamplesBaseline,
    {transformRowBaseline<Transform::kLuma>, transformRowBaseline<Transform::kBlueDifference>,
     transformRowBaseline<Transform::kRedDifference>},
    blockMeansBaseline,
    greyValuesBaseline,
    detailTermsBaseline,
    greySumsBaseline,
    detailSumOfBaseline,
};

// ---------------------------------------------------------------------------------------------
// AVX2: eight float lanes, 32 byte lanes. No fused multiply-add: every lane rounds as the
// scalar code does.

#ifdef WUP_SIMD_X86
#define WUP_AVX2 __attribute__((target("avx2")))
#define WUP_AVX2_INLINE inline __attribute__((target("avx2"), always_inline))

// Shuffle masks that spread the R, G or B bytes of eight pixels into 32-bit lanes: the lower
// half from bytes 0 .. 11 of a load at the first pixel, the upper from bytes 4 .. 15 of a load
// eight bytes further on.
struct SpreadMasks {
  alignas(32) int8_t m[3][32];
  constexpr SpreadMasks() : m{} {
    for (int ch = 0; ch < 3; ++ch) {
      for (int j = 0; j < 32; ++j) {
        const int half = j / 16, k = j % 16 / 4;
        m[ch][j] = int8_t(j % 4 == 0 ? 4 * half + 3 * k + ch : -128);
      }
    }
  }
};
constexpr SpreadMasks kSpread{};

WUP_AVX2_INLINE __m256i loadMask(const int8_t* m) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(m));
}

// The bytes of eight RGB pixels (24 bytes from p), ready for the spread masks.
WUP_AVX2_INLINE __m256i loadPixels8(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

WUP_AVX2_INLINE __m256i load32(const void* p) {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
WUP_AVX2_INLINE void store32(void* p, __m256i v) {
  _mm256_storeu_si256(static_cast<__m256i*>(p), v);
}

template <Transform T>
WUP_AVX2 void transformRowAvx2(const uint8_t* __restrict rgb, int32_t n, float* __restrict out) {
  constexpr ColourWeights k = colourWeights<T>();
  const __m256 kr = _mm256_set1_ps(k.r), kg = _mm256_set1_ps(k.g), kb = _mm256_set1_ps(k.b);
  const __m256 shift = _mm256_set1_ps(kSampleOffset);
  const __m256i mr = loadMask(kSpread.m[0]), mg = loadMask(kSpread.m[1]);
  const __m256i mb = loadMask(kSpread.m[2]);
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i px = loadPixels8(rgb + 3 * size_t(x));
    const __m256 r = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(px, mr)), kr);
    const __m256 g = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(px, mg)), kg);
    const __m256 b = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_shuffle_epi8(px, mb)), kb);
    __m256 v;
    if (T == Transform::kLuma) {
      v = _mm256_sub_ps(_mm256_add_ps(_mm256_add_ps(r, g), b), shift);
    } else if (T == Transform::kBlueDifference) {
      v = _mm256_add_ps(_mm256_sub_ps(r, g), b);
    } else {
      v = _mm256_sub_ps(_mm256_sub_ps(r, g), b);
    }
    _mm256_storeu_ps(out + x, v);
  }
  transformPixels<T>(rgb, x, n, out);
}

// The sums R + G + B of eight RGB pixels from p, in 32-bit lanes.
WUP_AVX2_INLINE __m256i pixelSums8(const uint8_t* p) {
  const __m256i px = loadPixels8(p);
  return _mm256_add_epi32(_mm256_add_epi32(_mm256_shuffle_epi8(px, loadMask(kSpread.m[0])),
                                           _mm256_shuffle_epi8(px, loadMask(kSpread.m[1]))),
                          _mm256_shuffle_epi8(px, loadMask(kSpread.m[2])));
}

WUP_AVX2 void greyValuesAvx2(const uint8_t* __restrict rgb, int32_t n, float* __restrict out) {
  const __m256 three = _mm256_set1_ps(3.0f);
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i sum = pixelSums8(rgb + 3 * size_t(x));
    _mm256_storeu_ps(out + x, _mm256_div_ps(_mm256_cvtepi32_ps(sum), three));
  }
  greyValuesBaseline(rgb + 3 * size_t(x), n - x, out + x);
}

WUP_AVX2 double detailTermsAvx2(const float* __restrict g, const float* __restrict up,
                                int32_t last, float* __restrict t) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
  int32_t x = 1;
  for (; x + 7 <= last; x += 8) {
    const __m256 cur = _mm256_loadu_ps(g + x);
    const __m256 left = _mm256_and_ps(_mm256_sub_ps(cur, _mm256_loadu_ps(g + x - 1)), magnitude);
    const __m256 above = _mm256_and_ps(_mm256_sub_ps(cur, _mm256_loadu_ps(up + x)), magnitude);
    const __m256 term = _mm256_add_ps(left, above);
    _mm256_storeu_ps(t + x, term);
    lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(term)));
    hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(term, 1)));
  }
  double lane[4];
  _mm256_storeu_pd(lane, _mm256_add_pd(lo, hi));
  double sum = (lane[0] + lane[1]) + (lane[2] + lane[3]);
  for (; x <= last; ++x) {
    t[x] = detailTerm(g, up, x);
    sum += double(t[x]);
  }
  return sum;
}

WUP_AVX2 void greySumsAvx2(const uint8_t* __restrict rgb, int32_t n, uint16_t* __restrict out) {
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i sum = pixelSums8(rgb + 3 * size_t(x));
    // Packed to 16 bits within each half (sums 0 .. 3 and 4 .. 7 in its low quarter), then the
    // two low quarters side by side.
    const __m256i packed =
        _mm256_permute4x64_epi64(_mm256_packus_epi32(sum, sum), _MM_SHUFFLE(2, 0, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm256_castsi256_si128(packed));
  }
  greySumsBaseline(rgb + 3 * size_t(x), n - x, out + x);
}

WUP_AVX2 uint64_t detailSumOfAvx2(const uint16_t* __restrict s, const uint16_t* __restrict up,
                                  int32_t last) {
  const __m256i ones = _mm256_set1_epi16(1);
  uint64_t sum = 0;
  int32_t x = 1;
  // Sixteen terms at a time (each at most 2 * 765, so 16 bits hold them), added in pairs into
  // 32-bit lanes, which hold a block of up to 2^16 steps before they go into the total.
  while (x + 16 <= last + 1) {
    __m256i lanes = _mm256_setzero_si256();
    for (int32_t steps = 0; steps < (1 << 16) && x + 16 <= last + 1; ++steps, x += 16) {
      const __m256i cur = load32(s + x);
      const __m256i left = _mm256_abs_epi16(_mm256_sub_epi16(cur, load32(s + x - 1)));
      const __m256i above = _mm256_abs_epi16(_mm256_sub_epi16(cur, load32(up + x)));
      lanes = _mm256_add_epi32(lanes, _mm256_madd_epi16(_mm256_add_epi16(left, above), ones));
    }
    alignas(32) uint32_t lane[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lane), lanes);
    for (uint32_t v : lane) sum += v;
  }
  return sum + detailSumOfBaseline(s + x - 1, up + x - 1, last - x + 1);
}

const ImageKernels kAvx2 = {
    greyToBytesAvx2,
    colourToBytesAvx2,
    upsampleRowAvx2,
    filterRowAvx2,
    greySamplesAvx2,
    {transformRowAvx2<Transform::kLuma>, transformRowAvx2<Transform::kBlueDifference>,
     transformRowAvx2<Transform::kRedDifference>},
    blockMeansAvx2,
    greyValuesAvx2,
    detailTermsAvx2,
    greySumsAvx2,
    detailSumOfAvx2,
};
constexpr const ImageKernels* kAvx2Kernels = &kAvx2;
#else
constexpr const ImageKernels* kAvx2Kernels = nullptr;
#endif  // WUP_SIMD_X86

}  // namespace

ChromaTap chromaTap(int32_t pos, int32_t halfSize) {
  // Output sample centres lie at (pos - 0.5) / 2 in the half plane; positions are limited to
  // 0 and halfSize - 1.001 at the edges.
  const float limit = float(halfSize) - 1.001f;
  float c = (float(pos) - 0.5f) * 0.5f;
  if (c < 0.0f) c = 0.0f;
  if (c > limit) c = limit;
  const int32_t i0 = int32_t(c);
  const int32_t i1 = i0 + 1 >= halfSize ? halfSize - 1 : i0 + 1;
  return {i0, i1, c - float(i0)};
}

ChromaUpsampler::ChromaUpsampler(int32_t outWidth, int32_t halfWidth, int32_t halfHeight)
    : width_(outWidth), halfWidth_(halfWidth), halfHeight_(halfHeight), x0_(outWidth),
      x1_(outWidth), fx_(outWidth), gx_(outWidth) {
  regular_ = true;
  for (int32_t x = 0; x < outWidth; ++x) {
    const ChromaTap t = chromaTap(x, halfWidth);
    x0_[x] = t.i0;
    x1_[x] = t.i1;
    fx_[x] = t.frac;
    gx_[x] = 1.0f - t.frac;
    if (x > 0 && x < outWidth - 1 && (t.i0 != (x - 1) / 2 || t.i1 != t.i0 + 1)) regular_ = false;
    if (x > 2 && x < outWidth - 1 && fx_[x] != fx_[x - 2]) regular_ = false;
  }
}

void ChromaUpsampler::row(const float* cb, const float* cr, int32_t y, float* u, float* v,
                          const ImageKernels& kernels) const {
  const ChromaTap t = rowTap(y);
  const size_t i0 = size_t(t.i0) * halfWidth_, i1 = size_t(t.i1) * halfWidth_;
  row(t, cb + i0, cb + i1, cr + i0, cr + i1, u, v, kernels);
}

ChromaTap ChromaUpsampler::rowTap(int32_t y) const { return chromaTap(y, halfHeight_); }

void ChromaUpsampler::row(const ChromaTap& tap, const float* cb0, const float* cb1,
                          const float* cr0, const float* cr1, float* u, float* v,
                          const ImageKernels& kernels) const {
  const float fy = tap.frac, gy = 1.0f - fy;
  kernels.upsampleRow(*this, cb0, cb1, fy, gy, u);
  kernels.upsampleRow(*this, cr0, cr1, fy, gy, v);
}

const ImageKernels& imageKernels(SimdLevel level) {
  return kernelsFor(level, kBaseline, kAvx2Kernels);
}

}  // namespace wup
