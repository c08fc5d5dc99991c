#include "codec/image_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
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

// The padded image is never built: rows and columns past the input read as black pixels, which
// is what padding with zero bytes gives.

// Mean absolute difference to the left and upper neighbours' grey values over the padded
// image; colour images above the threshold keep full-resolution chroma. Terms that involve
// only padding are 0 and are skipped: adding 0 leaves the sum as it is, and the others are
// added in the same order.
float detailMeasure(const Image& img, int32_t wp, int32_t hp) {
  const int32_t w = img.width, h = img.height;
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
  for (int32_t y = 1; y <= lastRow; ++y) {
    if (y < h) {
      greyRow(y, cur.data());
    } else {
      std::fill(cur.begin(), cur.end(), 0.0f);
    }
    for (int32_t x = 1; x <= lastCol; ++x) {
      const float g = cur[x];
      sum += double(std::fabs(g - cur[x - 1]) + std::fabs(g - prev[x]));
    }
    std::swap(cur, prev);
  }
  const int64_t count = 2 * int64_t(wp - 1) * (hp - 1);  // two differences per pixel
  return count <= 0 ? 0.0f : float(sum / double(count));
}

// Colour transforms of one pixel.
inline float lumaOf(float r, float g, float b) {
  return (r * 0.299f + g * 0.587f) + b * 0.114f - kLevelShift;
}
inline float blueDifferenceOf(float r, float g, float b) {
  return (r * -0.1687f - g * 0.3313f) + b * 0.5f;
}
inline float redDifferenceOf(float r, float g, float b) {
  return (r * 0.5f - g * 0.4187f) - b * 0.0813f;
}

// Row y of a full-resolution plane of the padded image, wp samples.
template <float (*Transform)(float, float, float)>
void colourRow(const Image& img, int32_t y, int32_t wp, float* out) {
  const float black = Transform(0.0f, 0.0f, 0.0f);
  int32_t x = 0;
  if (y < img.height) {
    const uint8_t* p = &img.samples[size_t(y) * img.width * 3];
    for (; x < img.width; ++x, p += 3) out[x] = Transform(p[0], p[1], p[2]);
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

template <float (*Transform)(float, float, float)>
void colourPlane(const Image& img, int32_t wp, int32_t hp, float* out) {
  for (int32_t y = 0; y < hp; ++y) colourRow<Transform>(img, y, wp, out + int64_t(y) * wp);
}

// Half-resolution chroma straight from the image: each sample is the mean of a 2 x 2 block of
// the full-resolution plane, added in raster order starting from 0 (padded sizes are even, so
// every block is complete). Only two full-resolution rows exist at a time.
template <float (*Transform)(float, float, float)>
void halfColourPlane(const Image& img, int32_t wp, int32_t hp, float* out) {
  const int32_t hw = (wp + 1) / 2, hh = (hp + 1) / 2;
  std::vector<float> rows(2 * size_t(wp));
  float* r0 = rows.data();
  float* r1 = r0 + wp;
  for (int32_t y = 0; y < hh; ++y, out += hw) {
    colourRow<Transform>(img, 2 * y, wp, r0);
    colourRow<Transform>(img, 2 * y + 1, wp, r1);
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
  // 16-bit arithmetic throughout (every value fits), so that eight samples go per vector.
  for (int32_t i = c; i < end; ++i) {
    const uint16_t sum = uint16_t(colSum[i - c] + colSum[i] + colSum[i + c]);  // <= 9 * 255
    const uint8_t lo = std::min(std::min(colLo[i - c], colLo[i]), colLo[i + c]);
    const uint8_t hi = std::max(std::max(colHi[i - c], colHi[i]), colHi[i + c]);
    const uint16_t mean = uint16_t(sum / 9), centre = row[i];
    const uint8_t range = uint8_t(hi - lo);
    const uint16_t blend = uint16_t((mean + 2 * centre) / 3);  // <= 765 / 3
    out[i] = uint8_t(range < 12 ? mean : (range < 30 ? blend : centre));
  }
}

// Post-filter of the padded working image and crop to width x height, in one pass; the
// working image itself stays unfiltered, so every window reads unfiltered samples.
Image filterAndCrop(const Image& work, int32_t width, int32_t height) {
  const int32_t c = work.channels, wp = work.width, hp = work.height;
  const int32_t stride = wp * c, outBytes = width * c;
  Image result;
  result.width = width;
  result.height = height;
  result.channels = c;
  result.samples.resize(size_t(outBytes) * height);
  const bool filter = wp >= 3 && hp >= 3;
  FilterScratch scratch(filter ? size_t(stride) : 0);
  const int32_t end = std::min(stride - c, outBytes);
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* row = &work.samples[size_t(y) * stride];
    uint8_t* out = &result.samples[size_t(y) * outBytes];
    std::memcpy(out, row, size_t(outBytes));
    if (filter && y > 0 && y < hp - 1) filterRow(row - stride, row, row + stride, out, stride, c, end, scratch);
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
  const bool fullChroma = colour && detailMeasure(image, wp, hp) > kDetailThreshold;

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
  std::vector<float> plane(n);
  CoderScratch scratch;
  if (!colour) {
    greyPlane(image, wp, hp, plane.data());
    encodePlane(enc, model, plane.data(), wp, hp, step, scratch);
  } else {
    colourPlane<lumaOf>(image, wp, hp, plane.data());
    encodePlane(enc, model, plane.data(), wp, hp, step, scratch);
    const int32_t cw = fullChroma ? wp : (wp + 1) / 2, ch = fullChroma ? hp : (hp + 1) / 2;
    if (fullChroma) {
      colourPlane<blueDifferenceOf>(image, wp, hp, plane.data());
    } else {
      halfColourPlane<blueDifferenceOf>(image, wp, hp, plane.data());
    }
    encodePlane(enc, model, plane.data(), cw, ch, step, scratch);
    if (fullChroma) {
      colourPlane<redDifferenceOf>(image, wp, hp, plane.data());
    } else {
      halfColourPlane<redDifferenceOf>(image, wp, hp, plane.data());
    }
    encodePlane(enc, model, plane.data(), cw, ch, step, scratch);
  }
  plane = std::vector<float>();
  scratch = CoderScratch();
  enc.flush();
  return enc.takeOutput();
}

Image decodeImage(const ByteBuffer& stream) { return decodeImage(stream.data(), stream.size()); }

Image decodeImage(const uint8_t* data, size_t size) {
  const StreamHeader header = parseStreamHeader(data, size);
  if (!paddedSizeFits(header.width, header.height)) throw std::runtime_error(kErrDecodeBadSize);
  const int32_t width = int32_t(header.width), height = int32_t(header.height);
  const int32_t wp = paddedSize(width), hp = paddedSize(height);
  checkWorkingMemory(int64_t(wp) * hp);
  const float step = quantiserStep(header.quality);

  RangeDecoder dec(data + kHeaderSize, size - kHeaderSize);
  ProbabilityModel model;
  const bool colour = dec.decodeBit(model, kSlotColourFlag);
  const bool fullChroma = colour && dec.decodeBit(model, kSlotChromaFlag);
  const int32_t channels = colour ? 3 : 1;
  const size_t n = size_t(wp) * hp;

  Image work;
  work.width = wp;
  work.height = hp;
  work.channels = channels;
  {
    CoderScratch scratch;
    const std::vector<float> first = decodePlane(dec, model, wp, hp, step, scratch);
    if (!colour) {
      work.samples.resize(n);
      for (size_t i = 0; i < n; ++i) work.samples[i] = sampleToByte(first[i] + kLevelShift);
    } else {
      const int32_t cw = fullChroma ? wp : wp / 2, ch = fullChroma ? hp : hp / 2;
      const std::vector<float> cb = decodePlane(dec, model, cw, ch, step, scratch);
      const std::vector<float> cr = decodePlane(dec, model, cw, ch, step, scratch);
      scratch = CoderScratch();
      work.samples.resize(n * 3);
      uint8_t* out = work.samples.data();
      auto store = [](uint8_t* px, float y, float u, float v) {
        px[0] = sampleToByte(v * 1.402f + y);
        px[1] = sampleToByte((y - u * 0.344136f) - v * 0.714136f);
        px[2] = sampleToByte(u * 1.772f + y);
      };
      if (fullChroma) {
        for (size_t i = 0; i < n; ++i) store(out + 3 * i, first[i] + kLevelShift, cb[i], cr[i]);
      } else {
        // Bilinear upsampling. The horizontal taps and weights are the same for every row and
        // are made once.
        std::vector<int32_t> xs(2 * size_t(wp));
        std::vector<float> fxs(2 * size_t(wp));
        for (int32_t x = 0; x < wp; ++x) {
          const ChromaTap t = chromaTap(x, cw);
          xs[2 * x] = t.i0;
          xs[2 * x + 1] = t.i1;
          fxs[2 * x] = t.frac;
          fxs[2 * x + 1] = 1.0f - t.frac;
        }
        for (int32_t y = 0; y < hp; ++y) {
          const ChromaTap t = chromaTap(y, ch);
          const int32_t y0 = t.i0, y1 = t.i1;
          const float fy = t.frac, gy = 1.0f - fy;
          const float* cb0 = &cb[size_t(y0) * cw];
          const float* cb1 = &cb[size_t(y1) * cw];
          const float* cr0 = &cr[size_t(y0) * cw];
          const float* cr1 = &cr[size_t(y1) * cw];
          const float* lumaRow = &first[size_t(y) * wp];
          uint8_t* outRow = out + size_t(y) * wp * 3;
          for (int32_t x = 0; x < wp; ++x) {
            const int32_t x0 = xs[2 * x], x1 = xs[2 * x + 1];
            const float fx = fxs[2 * x], gx = fxs[2 * x + 1];
            const float w00 = gx * gy, w10 = fx * gy, w01 = gx * fy, w11 = fx * fy;
            float u = w10 * cb0[x1] + w00 * cb0[x0];
            u = u + w01 * cb1[x0];
            u = u + w11 * cb1[x1];
            float v = w10 * cr0[x1] + w00 * cr0[x0];
            v = v + w01 * cr1[x0];
            v = v + w11 * cr1[x1];
            store(outRow + 3 * x, lumaRow[x] + kLevelShift, u, v);
          }
        }
      }
    }
  }  // the planes are released before the post-filter

  if (wp == width && hp == height) {
    postFilter(work.samples.data(), wp, hp, channels);
    return work;
  }
  return filterAndCrop(work, width, height);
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
