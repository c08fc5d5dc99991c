// Per-pixel kernels of the image level, whole rows at a time, in one variant per instruction set.
// Every variant gives the same bits as the plain per-pixel code of the tests' reference library
// (reference/plain_kernels.h); the variant is chosen once, so a call costs one indirect jump per
// row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/format.h"
#include "codec/simd.h"

namespace wup {

// A decoded sample as a byte: rounded to the nearest integer with halves away from zero, then
// clamped to 0..255 (NaN gives 0). Written without a call to round so that loops vectorise:
// after clamping to 0..255, v + 0.5 truncated is the rounded value for every v >= 0.5 (the
// addition is exact there or rounds to the same integer part); below 0.5 the result is 0.
inline uint8_t sampleToByte(float v) {
  float c = v > 0.0f ? v : 0.0f;
  c = c < 255.0f ? c : 255.0f;
  return c >= 0.5f ? uint8_t(int32_t(c + 0.5f)) : uint8_t(0);
}

// Where output row or column `pos` samples a half-resolution chroma plane of `halfSize` rows
// or columns: neighbours i0 and i1 and the fraction of i1.
struct ChromaTap {
  int32_t i0;
  int32_t i1;
  float frac;
};
ChromaTap chromaTap(int32_t pos, int32_t halfSize);

struct ImageKernels;

// Half-resolution chroma sampled for full-resolution rows (bilinear): the horizontal taps and
// weights are the same for every row and are made once.
class ChromaUpsampler {
 public:
  ChromaUpsampler(int32_t outWidth, int32_t halfWidth, int32_t halfHeight);

  // Chroma of output row y: width samples into u (from plane cb) and v (from plane cr), with
  // the kernels the caller chose once (imageKernels()).
  void row(const float* cb, const float* cr, int32_t y, float* u, float* v,
           const ImageKernels& kernels) const;
  // The rows of the half-resolution planes that output row y reads, i0 and i1 (the same or the
  // next), and the weight of i1.
  ChromaTap rowTap(int32_t y) const;
  // The same as row() from those rows of each plane.
  void row(const ChromaTap& tap, const float* cb0, const float* cb1, const float* cr0,
           const float* cr1, float* u, float* v, const ImageKernels& kernels) const;

  int32_t width() const { return width_; }
  int32_t halfWidth() const { return halfWidth_; }
  const int32_t* x0() const { return x0_.data(); }
  const int32_t* x1() const { return x1_.data(); }
  const float* fx() const { return fx_.data(); }
  const float* gx() const { return gx_.data(); }  // 1 - fx
  // Inside the row every tap pair is ((x - 1) / 2, that + 1) and the weights repeat every two
  // samples, which the vector paths rely on.
  bool regular() const { return regular_; }
  // Whether the `lanes` outputs from x (odd) on lie inside the row and the taps they take inside
  // the half-resolution row: how far the vector paths of a regular row may go. (The sizes may be
  // given, for loops that keep them in registers.)
  static bool fitsLanes(int32_t x, int32_t lanes, int32_t width, int32_t halfWidth) {
    return x + lanes <= width - 1 && (x - 1) / 2 + lanes <= halfWidth;
  }
  bool fitsLanes(int32_t x, int32_t lanes) const {
    return fitsLanes(x, lanes, width_, halfWidth_);
  }

 private:
  int32_t width_, halfWidth_, halfHeight_;
  std::vector<int32_t> x0_, x1_;
  std::vector<float> fx_, gx_;
  bool regular_;
};

// Column sums, minima and maxima of the post-filter, one row long.
struct FilterScratch {
  explicit FilterScratch(size_t rowBytes) : sum(rowBytes), lo(rowBytes), hi(rowBytes) {}
  std::vector<uint16_t> sum;  // at most 3 * 255
  std::vector<uint8_t> lo, hi;
};

struct ImageKernels {
  // ---- Decoder ----
  // Bytes of n grey samples (without the level shift).
  void (*greyToBytes)(const float* luma, uint8_t* out, int32_t n);
  // n pixels of interleaved R, G, B bytes from luma (without the level shift) and chroma.
  void (*colourToBytes)(const float* luma, const float* u, const float* v, uint8_t* out,
                        int32_t n);
  // One upsampled chroma row from half-resolution rows r0 and r1 with weights gy and fy.
  void (*upsampleRow)(const ChromaUpsampler& up, const float* r0, const float* r1, float fy,
                      float gy, float* out);
  // Filters the inner samples [c, end) of one row of `c`-channel samples from the unfiltered
  // rows above, at and below it.
  void (*filterRow)(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint8_t* out,
                    int32_t rowBytes, int32_t c, int32_t end, FilterScratch& scratch);

  // ---- Encoder ----
  // Samples of n grey pixels, less the level shift.
  void (*greySamples)(const uint8_t* grey, int32_t n, float* out);
  // One transform of n RGB pixels, indexed by Transform.
  void (*transformRow[3])(const uint8_t* rgb, int32_t n, float* out);
  // Means of the 2 x 2 blocks of rows r0 and r1 (2 * n samples each): n samples.
  void (*blockMeans)(const float* r0, const float* r1, int32_t n, float* out);
  // Grey values (R + G + B) / 3 of n RGB pixels.
  void (*greyValues)(const uint8_t* rgb, int32_t n, float* out);
  // terms[x] = |g[x] - g[x - 1]| + |g[x] - up[x]| for x in [1, last]; returns their sum in double
  // precision in any order, which is only meaningful while every partial sum is exact.
  double (*detailTerms)(const float* g, const float* up, int32_t last, float* terms);
  // Sums R + G + B of n RGB pixels: three times their exact grey values.
  void (*greySums)(const uint8_t* rgb, int32_t n, uint16_t* out);
  // The sum of |s[x] - s[x - 1]| + |s[x] - up[x]| over x in [1, last], for rows of such sums:
  // three times the sum of the detail terms that exact grey values would give.
  uint64_t (*detailSumOf)(const uint16_t* s, const uint16_t* up, int32_t last);
};

// The kernels of a variant; a level the processor lacks gives the baseline.
const ImageKernels& imageKernels(SimdLevel level = bestSimdLevel());

}  // namespace wup
