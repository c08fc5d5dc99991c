#include "codec/image_codec.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"

namespace wup {

namespace {

constexpr float kLevelShift = 128.0f;
constexpr float kDetailThreshold = 10.0f;

}  // namespace

// The padded image is never built: rows and columns past the input read as black pixels, which
// is what padding with zero bytes gives.

// Terms that involve only padding are 0 and are skipped: adding 0 leaves the sum as it is, and
// the others are added in the same order.
//
// The double-precision sum is formed in parallel lanes where that gives the same result. Every
// term is a multiple of 2^-25 below 2^9: grey values k / 3 are (from 1/3 on their last bit is
// worth at least 2^-25), and so are their differences and the sums of two, rounded to single
// precision or not. While the running total stays below 2^28, every partial sum in any order is
// such a multiple below 2^28 and therefore exact in double precision, so the order of the
// additions does not matter; from the first row where that is no longer certain, the terms are
// added one by one in order.
float detailMeasure(const Image& img) {
  const int32_t w = img.width, h = img.height;
  const int32_t wp = paddedSize(w), hp = paddedSize(h);
  float greyOf[3 * 255 + 1];  // grey value of a pixel by the integer sum of its samples
  for (int i = 0; i <= 3 * 255; ++i) greyOf[i] = float(i) / 3.0f;
  // Grey values of a row with one black padding pixel behind it (or all black below the image).
  std::vector<float> prev(size_t(w) + 1, 0.0f), cur(size_t(w) + 1, 0.0f);
  auto greyRow = [&](int32_t y, float* out) {
    const uint8_t* p = &img.samples[size_t(y) * w * 3];
    for (int32_t x = 0; x < w; ++x, p += 3) out[x] = greyOf[p[0] + p[1] + p[2]];
  };
  greyRow(0, prev.data());
  double sum = 0.0;
  const int32_t lastRow = std::min(hp - 1, h), lastCol = std::min(wp - 1, w);
  std::vector<float> terms(size_t(lastCol) + 1);
  constexpr double kExactLimit = 268435456.0;  // 2^28
  const double rowBound = 2.0 * 255.0 * lastCol;
  for (int32_t y = 1; y <= lastRow; ++y) {
    if (y < h) {
      greyRow(y, cur.data());
    } else {
      std::fill(cur.begin(), cur.end(), 0.0f);
    }
    const float* __restrict g = cur.data();
    const float* __restrict up = prev.data();
    float* __restrict t = terms.data();
    for (int32_t x = 1; x <= lastCol; ++x) {
      t[x] = std::fabs(g[x] - g[x - 1]) + std::fabs(g[x] - up[x]);
    }
    if (sum + rowBound < kExactLimit) {
      double lane[4] = {0.0, 0.0, 0.0, 0.0};
      int32_t x = 1;
      for (; x + 3 <= lastCol; x += 4) {
        for (int k = 0; k < 4; ++k) lane[k] += double(t[x + k]);
      }
      for (; x <= lastCol; ++x) lane[0] += double(t[x]);
      sum += (lane[0] + lane[1]) + (lane[2] + lane[3]);
    } else {
      for (int32_t x = 1; x <= lastCol; ++x) sum += double(t[x]);
    }
    std::swap(cur, prev);
  }
  const int64_t count = 2 * int64_t(wp - 1) * (hp - 1);  // two differences per pixel
  return count <= 0 ? 0.0f : float(sum / double(count));
}

namespace {

// Colour transforms of one pixel: ((a +- b) +- c), with a, b, c the products of R, G, B with
// the transform's coefficients (and the level shift taken off luma).
enum class Transform { kLuma, kBlueDifference, kRedDifference };

// The products of every byte value with the three coefficients of a transform, so that a
// pixel costs three lookups instead of three conversions and multiplications: the same
// single-precision products, combined by the same additions in the same order.
template <Transform T>
class ColourTransform {
 public:
  ColourTransform() {
    constexpr bool kY = T == Transform::kLuma, kCb = T == Transform::kBlueDifference;
    constexpr float kR = kY ? 0.299f : (kCb ? -0.1687f : 0.5f);
    constexpr float kG = kY ? 0.587f : (kCb ? 0.3313f : 0.4187f);
    constexpr float kB = kY ? 0.114f : (kCb ? 0.5f : 0.0813f);
    for (int i = 0; i < 256; ++i) {
      r_[i] = float(i) * kR;
      g_[i] = float(i) * kG;
      b_[i] = float(i) * kB;
    }
  }

  //   Y  = (R * 0.299 + G * 0.587) + B * 0.114 - 128
  //   Cb = (R * -0.1687 - G * 0.3313) + B * 0.5
  //   Cr = (R * 0.5 - G * 0.4187) - B * 0.0813
  float operator()(uint8_t r, uint8_t g, uint8_t b) const {
    if (T == Transform::kLuma) return (r_[r] + g_[g]) + b_[b] - kLevelShift;
    if (T == Transform::kBlueDifference) return (r_[r] - g_[g]) + b_[b];
    return (r_[r] - g_[g]) - b_[b];
  }

 private:
  float r_[256], g_[256], b_[256];
};

// Row y of a full-resolution plane of the padded image, wp samples.
template <Transform T>
void colourRow(const Image& img, const ColourTransform<T>& transform, int32_t y, int32_t wp,
               float* out) {
  const float black = transform(0, 0, 0);
  int32_t x = 0;
  if (y < img.height) {
    const uint8_t* p = &img.samples[size_t(y) * img.width * 3];
    for (; x < img.width; ++x, p += 3) out[x] = transform(p[0], p[1], p[2]);
  }
  for (; x < wp; ++x) out[x] = black;
}

void greyPlane(const Image& img, int32_t wp, int32_t hp, float* out) {
  const float black = 0.0f - kLevelShift;
  for (int32_t y = 0; y < hp; ++y, out += wp) {
    int32_t x = 0;
    if (y < img.height) {
      const uint8_t* p = &img.samples[size_t(y) * img.width];
      for (; x < img.width; ++x) out[x] = float(p[x]) - kLevelShift;
    }
    for (; x < wp; ++x) out[x] = black;
  }
}

template <Transform T>
void colourPlane(const Image& img, int32_t wp, int32_t hp, float* out) {
  const ColourTransform<T> transform;
  for (int32_t y = 0; y < hp; ++y) colourRow(img, transform, y, wp, out + int64_t(y) * wp);
}

// Half-resolution chroma straight from the image: each sample is the mean of a 2 x 2 block of
// the full-resolution plane, added in raster order starting from 0 (padded sizes are even, so
// every block is complete). Only two full-resolution rows exist at a time.
template <Transform T>
void halfColourPlane(const Image& img, int32_t wp, int32_t hp, float* out) {
  const ColourTransform<T> transform;
  const int32_t hw = (wp + 1) / 2, hh = (hp + 1) / 2;
  std::vector<float> rows(2 * size_t(wp));
  float* r0 = rows.data();
  float* r1 = r0 + wp;
  for (int32_t y = 0; y < hh; ++y, out += hw) {
    colourRow(img, transform, 2 * y, wp, r0);
    colourRow(img, transform, 2 * y + 1, wp, r1);
    for (int32_t x = 0; x < hw; ++x) {
      float s = 0.0f;
      s += r0[2 * x];
      s += r0[2 * x + 1];
      s += r1[2 * x];
      s += r1[2 * x + 1];
      out[x] = s / 4.0f;
    }
  }
}

// Filters the inner samples [c, end) of one row of `c`-channel samples from the unfiltered
// rows above, at and below it. Sums, minima and maxima of the 3 x 3 windows are formed from
// those of the columns of three (integers: any order gives the same results).
// ---- Decoded samples to bytes ----

// The colour transform back to R, G, B of one pixel, luma still without its level shift.
struct Rgb {
  float r, g, b;
};
inline Rgb rgbOf(float luma, float u, float v) {
  const float y = luma + kLevelShift;
  return {v * 1.402f + y, (y - u * 0.344136f) - v * 0.714136f, u * 1.772f + y};
}

#if defined(__SSE2__)
// sampleToByte of four lanes, as 32-bit integers. MAXPS and MINPS select exactly as the
// scalar comparisons do: max(v, 0) is v > 0 ? v : 0 (NaN gives 0), min(c, 255) is
// c < 255 ? c : 255.
inline __m128i byteLanes(__m128 v) {
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 c = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f));
  const __m128i rounded = _mm_cvttps_epi32(_mm_add_ps(c, half));
  return _mm_and_si128(rounded, _mm_castps_si128(_mm_cmpge_ps(c, half)));
}

// Sixteen byte lanes (each 0..255) packed into one vector.
inline __m128i packLanes(__m128i a, __m128i b, __m128i c, __m128i d) {
  return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
}
#endif

// Bytes of n grey samples (without the level shift).
void greyToBytes(const float* __restrict luma, uint8_t* __restrict out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 shift = _mm_set1_ps(kLevelShift);
  for (; i + 16 <= n; i += 16) {
    __m128i lanes[4];
    for (int k = 0; k < 4; ++k) {
      lanes[k] = byteLanes(_mm_add_ps(_mm_loadu_ps(luma + i + 4 * k), shift));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     packLanes(lanes[0], lanes[1], lanes[2], lanes[3]));
  }
#endif
  for (; i < n; ++i) out[i] = sampleToByte(luma[i] + kLevelShift);
}

// n pixels of interleaved R, G, B bytes from luma (without the level shift) and chroma.
void colourToBytes(const float* __restrict luma, const float* __restrict u,
                   const float* __restrict v, uint8_t* __restrict out, int32_t n) {
  int32_t i = 0;
#if defined(__SSE2__)
  const __m128 shift = _mm_set1_ps(kLevelShift);
  const __m128 kRv = _mm_set1_ps(1.402f), kGu = _mm_set1_ps(0.344136f);
  const __m128 kGv = _mm_set1_ps(0.714136f), kBu = _mm_set1_ps(1.772f);
  alignas(16) uint32_t words[16];  // R | G << 8 | B << 16 of sixteen pixels
  for (; i + 16 <= n; i += 16) {
    for (int k = 0; k < 4; ++k) {
      const __m128 y = _mm_add_ps(_mm_loadu_ps(luma + i + 4 * k), shift);
      const __m128 uu = _mm_loadu_ps(u + i + 4 * k), vv = _mm_loadu_ps(v + i + 4 * k);
      const __m128i r = byteLanes(_mm_add_ps(_mm_mul_ps(vv, kRv), y));
      const __m128i g =
          byteLanes(_mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(uu, kGu)), _mm_mul_ps(vv, kGv)));
      const __m128i b = byteLanes(_mm_add_ps(_mm_mul_ps(uu, kBu), y));
      const __m128i rgb =
          _mm_or_si128(r, _mm_or_si128(_mm_slli_epi32(g, 8), _mm_slli_epi32(b, 16)));
      _mm_store_si128(reinterpret_cast<__m128i*>(words + 4 * k), rgb);
    }
    // Each pixel's word is written whole (x86 is little-endian: R, G, B, 0) and the next pixel
    // overwrites the 0; the last one is written byte by byte so as not to pass the group.
    uint8_t* px = out + 3 * size_t(i);
    for (int k = 0; k < 15; ++k) std::memcpy(px + 3 * k, &words[k], 4);
    px[45] = uint8_t(words[15]);
    px[46] = uint8_t(words[15] >> 8);
    px[47] = uint8_t(words[15] >> 16);
  }
#endif
  for (uint8_t* px = out + 3 * size_t(i); i < n; ++i, px += 3) {
    const Rgb c = rgbOf(luma[i], u[i], v[i]);
    px[0] = sampleToByte(c.r);
    px[1] = sampleToByte(c.g);
    px[2] = sampleToByte(c.b);
  }
}

// Bilinear upsampling of half-resolution chroma, one output row at a time. The horizontal taps
// and weights are the same for every row and are made once.
class ChromaUpsampler {
 public:
  ChromaUpsampler(int32_t outWidth, int32_t halfWidth, int32_t halfHeight)
      : width_(outWidth), halfWidth_(halfWidth), halfHeight_(halfHeight), x0_(outWidth),
        x1_(outWidth), fx_(outWidth), gx_(outWidth) {
    regular_ = true;
    for (int32_t x = 0; x < outWidth; ++x) {
      const ChromaTap t = chromaTap(x, halfWidth);
      x0_[x] = t.i0;
      x1_[x] = t.i1;
      fx_[x] = t.frac;
      gx_[x] = 1.0f - t.frac;
      // Inside the row every tap pair is ((x - 1) / 2, that + 1); the vector path relies on it
      // and is skipped should it not hold.
      if (x > 0 && x < outWidth - 1 && (t.i0 != (x - 1) / 2 || t.i1 != t.i0 + 1)) regular_ = false;
    }
  }

  // Chroma of output row y: width samples into u (from plane cb) and v (from plane cr).
  void row(const float* cb, const float* cr, int32_t y, float* __restrict u,
           float* __restrict v) const {
    const ChromaTap t = chromaTap(y, halfHeight_);
    const float fy = t.frac, gy = 1.0f - fy;
    const float* cb0 = cb + size_t(t.i0) * halfWidth_;
    const float* cb1 = cb + size_t(t.i1) * halfWidth_;
    const float* cr0 = cr + size_t(t.i0) * halfWidth_;
    const float* cr1 = cr + size_t(t.i1) * halfWidth_;
    auto one = [&](int32_t x) {
      const int32_t x0 = x0_[x], x1 = x1_[x];
      const float fx = fx_[x], gx = gx_[x];
      const float w00 = gx * gy, w10 = fx * gy, w01 = gx * fy, w11 = fx * fy;
      float a = w10 * cb0[x1] + w00 * cb0[x0];
      a = a + w01 * cb1[x0];
      u[x] = a + w11 * cb1[x1];
      float b = w10 * cr0[x1] + w00 * cr0[x0];
      b = b + w01 * cr1[x0];
      v[x] = b + w11 * cr1[x1];
    };
    int32_t x = 0;
    one(x++);
#if defined(__SSE2__)
    if (regular_) {
      // Four outputs from x (odd) on take taps k, k, k + 1, k + 1 and k + 1, k + 1, k + 2, k + 2
      // with k = (x - 1) / 2: one load of samples k .. k + 3 and two shuffles per row.
      const __m128 fyv = _mm_set1_ps(fy), gyv = _mm_set1_ps(gy);
      for (; x + 4 <= width_ - 1 && (x - 1) / 2 + 4 <= halfWidth_; x += 4) {
        const int32_t k = (x - 1) / 2;
        const __m128 fx = _mm_loadu_ps(&fx_[x]), gx = _mm_loadu_ps(&gx_[x]);
        const __m128 w00 = _mm_mul_ps(gx, gyv), w10 = _mm_mul_ps(fx, gyv);
        const __m128 w01 = _mm_mul_ps(gx, fyv), w11 = _mm_mul_ps(fx, fyv);
        auto interpolate = [&](const float* r0, const float* r1) {
          const __m128 a = _mm_loadu_ps(r0 + k), b = _mm_loadu_ps(r1 + k);
          const __m128 a0 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 1, 0, 0));
          const __m128 a1 = _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 2, 1, 1));
          const __m128 b0 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(1, 1, 0, 0));
          const __m128 b1 = _mm_shuffle_ps(b, b, _MM_SHUFFLE(2, 2, 1, 1));
          __m128 s = _mm_add_ps(_mm_mul_ps(w10, a1), _mm_mul_ps(w00, a0));
          s = _mm_add_ps(s, _mm_mul_ps(w01, b0));
          return _mm_add_ps(s, _mm_mul_ps(w11, b1));
        };
        _mm_storeu_ps(u + x, interpolate(cb0, cb1));
        _mm_storeu_ps(v + x, interpolate(cr0, cr1));
      }
    }
#endif
    for (; x < width_; ++x) one(x);
  }

 private:
  int32_t width_, halfWidth_, halfHeight_;
  std::vector<int32_t> x0_, x1_;
  std::vector<float> fx_, gx_;
  bool regular_;
};

#if defined(__SSE2__)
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
#endif

struct FilterScratch {
  explicit FilterScratch(size_t rowBytes) : sum(rowBytes), lo(rowBytes), hi(rowBytes) {}
  std::vector<uint16_t> sum;  // at most 3 * 255
  std::vector<uint8_t> lo, hi;
};

void filterRow(const uint8_t* __restrict above, const uint8_t* __restrict row,
               const uint8_t* __restrict below, uint8_t* __restrict out, int32_t rowBytes,
               int32_t c, int32_t end, FilterScratch& s) {
  uint16_t* __restrict colSum = s.sum.data();
  uint8_t* __restrict colLo = s.lo.data();
  uint8_t* __restrict colHi = s.hi.data();
  for (int32_t i = 0; i < rowBytes; ++i) {
    const uint8_t a = above[i], b = row[i], d = below[i];
    colSum[i] = uint16_t(a + b + d);
    colLo[i] = std::min(std::min(a, b), d);
    colHi[i] = std::max(std::max(a, b), d);
  }
  int32_t i = c;
#if defined(__SSE2__)
  // Sixteen samples at a time. The divisions become multiplications by 2^16 / 9 and 2^16 / 3
  // rounded up, which give floor(s / 9) for every s <= 9 * 255 and floor(t / 3) for every
  // t <= 3 * 255 (checked below at compile time); the comparisons with 12 and 30 become
  // unsigned minima.
  const __m128i zero = _mm_setzero_si128();
  const __m128i nineth = _mm_set1_epi16(kNinth), third = _mm_set1_epi16(kThird);
  const __m128i eleven = _mm_set1_epi8(11), twentyNine = _mm_set1_epi8(29);
  auto load = [](const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); };
  for (; i + 16 <= end; i += 16) {
    const __m128i lo = _mm_min_epu8(_mm_min_epu8(load(colLo + i - c), load(colLo + i)),
                                    load(colLo + i + c));
    const __m128i hi = _mm_max_epu8(_mm_max_epu8(load(colHi + i - c), load(colHi + i)),
                                    load(colHi + i + c));
    const __m128i range = _mm_sub_epi8(hi, lo);
    const __m128i centre = load(row + i);
    __m128i mean[2], blend[2];
    for (int h = 0; h < 2; ++h) {
      const int32_t j = i + 8 * h;
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(load(colSum + j - c), load(colSum + j)),
                                        load(colSum + j + c));
      mean[h] = _mm_mulhi_epu16(sum, nineth);
      const __m128i centre16 =
          h == 0 ? _mm_unpacklo_epi8(centre, zero) : _mm_unpackhi_epi8(centre, zero);
      blend[h] = _mm_mulhi_epu16(_mm_add_epi16(mean[h], _mm_add_epi16(centre16, centre16)), third);
    }
    const __m128i mean8 = _mm_packus_epi16(mean[0], mean[1]);
    const __m128i blend8 = _mm_packus_epi16(blend[0], blend[1]);
    const __m128i flat = _mm_cmpeq_epi8(_mm_min_epu8(range, eleven), range);      // range < 12
    const __m128i soft = _mm_cmpeq_epi8(_mm_min_epu8(range, twentyNine), range);  // range < 30
    __m128i v = _mm_or_si128(_mm_and_si128(soft, blend8), _mm_andnot_si128(soft, centre));
    v = _mm_or_si128(_mm_and_si128(flat, mean8), _mm_andnot_si128(flat, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
  }
#endif
  for (; i < end; ++i) {
    const uint16_t sum = uint16_t(colSum[i - c] + colSum[i] + colSum[i + c]);  // <= 9 * 255
    const uint8_t lo = std::min(std::min(colLo[i - c], colLo[i]), colLo[i + c]);
    const uint8_t hi = std::max(std::max(colHi[i - c], colHi[i]), colHi[i + c]);
    const uint16_t mean = uint16_t(sum / 9), centre = row[i];
    const uint8_t range = uint8_t(hi - lo);
    const uint16_t blend = uint16_t((mean + 2 * centre) / 3);  // <= 765 / 3
    out[i] = uint8_t(range < 12 ? mean : (range < 30 ? blend : centre));
  }
}

// Builds the output image row by row: each row of the padded decoded image is turned into bytes
// once, into a ring of three rows, and the filtered and cropped row goes straight into the
// result. The padded byte image is never stored whole; every filter window reads unfiltered
// rows, as filtering the whole image at once would. `convert(y, bytes)` writes row y of the padded image (paddedWidth * channels bytes).
template <class Convert>
Image assembleOutput(int32_t width, int32_t height, int32_t paddedWidth, int32_t paddedHeight,
                     int32_t channels, Convert&& convert) {
  const int32_t c = channels, stride = paddedWidth * c, outBytes = width * c;
  Image result;
  result.width = width;
  result.height = height;
  result.channels = c;
  result.samples.resize(size_t(outBytes) * height);
  const bool filter = paddedWidth >= 3 && paddedHeight >= 3;
  FilterScratch scratch(filter ? size_t(stride) : 0);
  std::vector<uint8_t> ring(3 * size_t(stride));
  auto rowOf = [&](int32_t y) { return ring.data() + size_t(y % 3) * stride; };
  const int32_t end = std::min(stride - c, outBytes);
  int32_t converted = 0;  // rows [0, converted) have been turned into bytes
  for (int32_t y = 0; y < height; ++y) {
    for (const int32_t need = std::min(y + 2, paddedHeight); converted < need; ++converted) {
      convert(converted, rowOf(converted));
    }
    const uint8_t* row = rowOf(y);
    uint8_t* out = &result.samples[size_t(y) * outBytes];
    std::memcpy(out, row, size_t(outBytes));
    if (filter && y > 0 && y < paddedHeight - 1) {
      filterRow(rowOf(y - 1), row, rowOf(y + 1), out, stride, c, end, scratch);
    }
  }
  return result;
}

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

void checkWorkingMemory(int64_t pixels) {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return;  // unknown: let the allocator decide
  if (double(pixels) * kWorkingBytesPerPixel > double(pages) * double(pageSize)) {
    throw std::bad_alloc();
  }
}

ByteBuffer encodeImage(const Image& image, int32_t quality) {
  if (image.width < 1 || image.height < 1) throw std::runtime_error(kErrEncodeBadSize);
  if (image.channels != 1 && image.channels != 3) throw std::runtime_error(kErrEncodeBadChannels);
  if (!paddedSizeFits(image.width, image.height)) throw std::runtime_error(kErrEncodeBadSize);
  if (image.samples.size() != size_t(image.width) * image.height * image.channels) {
    throw std::runtime_error(kErrEncodeBadSize);
  }

  const int32_t wp = paddedSize(image.width), hp = paddedSize(image.height);
  checkWorkingMemory(int64_t(wp) * hp);
  const int32_t qc = clampQuality(quality);
  const float step = quantiserStep(qc);
  const size_t n = size_t(wp) * hp;
  const bool colour = image.channels == 3;
  const bool fullChroma = colour && detailMeasure(image) > kDetailThreshold;

  ByteBuffer header;
  // Room for a stream as large as the raw samples: address space only until written, and it
  // spares the copies of a growing buffer.
  header.reserve(kHeaderSize + n * image.channels);
  writeStreamHeader(header, {uint32_t(image.width), uint32_t(image.height), uint8_t(qc),
                             uint8_t(image.channels)});
  RangeEncoder enc(std::move(header));
  ProbabilityModel model;
  enc.encodeBit(model, kSlotColourFlag, colour);
  if (colour) enc.encodeBit(model, kSlotChromaFlag, fullChroma);

  // One plane at a time, built from the image just before it is coded, in one buffer.
  // Not cleared: every plane builder writes all of its samples.
  FloatPlane plane(n);
  CoderScratch scratch;
  if (!colour) {
    greyPlane(image, wp, hp, plane.get());
    encodePlane(enc, model, plane.get(), wp, hp, step, scratch);
  } else {
    colourPlane<Transform::kLuma>(image, wp, hp, plane.get());
    encodePlane(enc, model, plane.get(), wp, hp, step, scratch);
    const int32_t cw = fullChroma ? wp : (wp + 1) / 2, ch = fullChroma ? hp : (hp + 1) / 2;
    if (fullChroma) {
      colourPlane<Transform::kBlueDifference>(image, wp, hp, plane.get());
    } else {
      halfColourPlane<Transform::kBlueDifference>(image, wp, hp, plane.get());
    }
    encodePlane(enc, model, plane.get(), cw, ch, step, scratch);
    if (fullChroma) {
      colourPlane<Transform::kRedDifference>(image, wp, hp, plane.get());
    } else {
      halfColourPlane<Transform::kRedDifference>(image, wp, hp, plane.get());
    }
    encodePlane(enc, model, plane.get(), cw, ch, step, scratch);
  }
  plane = FloatPlane();
  scratch = CoderScratch();
  enc.flush();
  return enc.takeOutput();
}

Image decodeImage(const ByteBuffer& stream) { return decodeImage(stream.data(), stream.size()); }

Image decodeImage(const uint8_t* data, size_t size) {
  const StreamGeometry g = readStreamGeometry(data, size);
  const int32_t width = g.width, height = g.height, wp = g.paddedWidth, hp = g.paddedHeight;
  const float step = g.step;
  checkWorkingMemory(int64_t(wp) * hp);

  RangeDecoder dec(data + kHeaderSize, size - kHeaderSize);
  ProbabilityModel model;
  const bool colour = dec.decodeBit(model, kSlotColourFlag);
  const bool fullChroma = colour && dec.decodeBit(model, kSlotChromaFlag);

  CoderScratch scratch;
  const FloatPlane first = decodePlane(dec, model, wp, hp, step, scratch);
  if (!colour) {
    return assembleOutput(width, height, wp, hp, 1, [&](int32_t y, uint8_t* bytes) {
      greyToBytes(&first[size_t(y) * wp], bytes, size_t(wp));
    });
  }
  const int32_t cw = fullChroma ? wp : wp / 2, ch = fullChroma ? hp : hp / 2;
  const FloatPlane cb = decodePlane(dec, model, cw, ch, step, scratch);
  const FloatPlane cr = decodePlane(dec, model, cw, ch, step, scratch);
  scratch = CoderScratch();
  if (fullChroma) {
    return assembleOutput(width, height, wp, hp, 3, [&](int32_t y, uint8_t* bytes) {
      const size_t i = size_t(y) * wp;
      colourToBytes(&first[i], &cb[i], &cr[i], bytes, wp);
    });
  }
  const ChromaUpsampler upsample(wp, cw, ch);
  std::vector<float> u(static_cast<size_t>(wp)), v(static_cast<size_t>(wp));
  return assembleOutput(width, height, wp, hp, 3, [&](int32_t y, uint8_t* bytes) {
    upsample.row(cb.get(), cr.get(), y, u.data(), v.data());
    colourToBytes(&first[size_t(y) * wp], u.data(), v.data(), bytes, wp);
  });
}

void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels) {
  if (width < 3 || height < 3) return;
  const int32_t stride = width * channels;
  // In place: unfiltered copies of the row being filtered and of the one above it.
  std::vector<uint8_t> copies(2 * size_t(stride));
  uint8_t* above = copies.data();
  uint8_t* row = above + stride;
  FilterScratch scratch{size_t(stride)};
  std::memcpy(above, samples, size_t(stride));
  for (int32_t y = 1; y < height - 1; ++y) {
    uint8_t* current = samples + size_t(y) * stride;
    std::memcpy(row, current, size_t(stride));
    filterRow(above, row, current + stride, current, stride, channels, stride - channels, scratch);
    std::swap(above, row);
  }
}

}  // namespace wup
