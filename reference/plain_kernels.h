// Plain versions of the codec's kernels, written the way the format defines them: per-position
// arrays, one coefficient or sample at a time. The codec runs faster versions; the tests hold
// those to the exact bits of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/image.h"
#include "codec/range_coder.h"

namespace wup::plain {

// The subband layout with every per-position field stored.
struct LayoutArrays {
  int32_t width = 0;
  int32_t height = 0;
  int32_t levels = 0;
  std::vector<int32_t> parent;  // -1 for LL positions
  std::vector<uint8_t> band;    // 0 = LL, 1 = top-right, 2 = bottom-left, 3 = bottom-right
  std::vector<uint8_t> level;   // 0 for LL, 1 (finest) .. levels (coarsest)
  // Children of p are childList[childStart[p] .. childStart[p + 1]), in attachment order.
  std::vector<int32_t> childStart;
  std::vector<int32_t> childList;
  std::vector<int32_t> roots;  // LL positions, row by row

  int32_t size() const { return width * height; }
};

// The forward transform of one line of n samples; lines shorter than 2 are left unchanged.
void forwardDwt(float* line, int32_t n);
// The 2-D transforms one row or gathered column at a time through the line transform. The
// codec's lift blocks of columns side by side and must give the same bits.
void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);

LayoutArrays buildLayoutArrays(int32_t width, int32_t height, int32_t levels);

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const LayoutArrays& layout);
// Throws kErrBadTopBitPlane like the codec's decoder.
std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const LayoutArrays& layout);

// The decoder's adaptive 3 x 3 smoothing, in place.
void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels);

// One plane through the plain transform, per-position quantisation and the coder above.
void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step);
std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step);

// Per-pixel conversions of the image level.
// Y, Cb, Cr planes (luma with the level shift taken off) of n RGB pixels.
void rgbToYcc(const uint8_t* rgb, size_t n, float* y, float* cb, float* cr);
// Means of the 2 x 2 blocks of two rows: halfWidth samples.
void halveRows(const float* r0, const float* r1, int32_t halfWidth, float* out);
// Bytes of decoded samples, luma without the level shift (rounded half away from zero, clamped).
void greyToBytes(const float* luma, uint8_t* out, size_t n);
void colourToBytes(const float* luma, const float* u, const float* v, uint8_t* out, size_t n);
// Row y (width samples) of the bilinear upsampling of a halfWidth x halfHeight chroma plane.
void upsampleChromaRow(const float* half, int32_t halfWidth, int32_t halfHeight, int32_t y,
                       int32_t width, float* out);

// The encoder's detail measure over an image already padded to multiples of 64.
float detailMeasure(const Image& padded);

// The whole codec built from the plain parts: padded copy, all planes at once, per-pixel
// conversions. Same streams and images as encodeImage and decodeImage, same errors.
ByteBuffer encodeImage(const Image& image, int32_t quality);
Image decodeImage(const ByteBuffer& stream);
Image decodeImage(const uint8_t* data, size_t size);

}  // namespace wup::plain
