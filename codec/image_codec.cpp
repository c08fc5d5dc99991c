#include "codec/image_codec.h"

#include <unistd.h>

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

struct Plane {
  std::vector<float> samples;
  int32_t width = 0;
  int32_t height = 0;
};

// The image padded with black to multiples of 64, or the input itself when already aligned.
const Image& padImage(const Image& in, int32_t wp, int32_t hp, Image& storage) {
  if (wp == in.width && hp == in.height) return in;
  storage.width = wp;
  storage.height = hp;
  storage.channels = in.channels;
  storage.samples.assign(size_t(wp) * hp * in.channels, 0);
  const size_t rowBytes = size_t(in.width) * in.channels;
  for (int32_t y = 0; y < in.height; ++y) {
    std::memcpy(&storage.samples[size_t(y) * wp * in.channels], &in.samples[y * rowBytes],
                rowBytes);
  }
  return storage;
}

// Mean absolute difference to the left and upper neighbours' grey values; colour images
// above the threshold keep full-resolution chroma.
float detailMeasure(const Image& img) {
  const int32_t w = img.width, h = img.height;
  std::vector<float> prevRow(w), row(w);
  auto grey = [&](int32_t x, int32_t y) {
    const uint8_t* p = &img.samples[(size_t(y) * w + x) * 3];
    return float(int(p[0]) + int(p[1]) + int(p[2])) / 3.0f;
  };
  double sum = 0.0;
  int64_t count = 0;
  for (int32_t x = 0; x < w; ++x) prevRow[x] = grey(x, 0);
  for (int32_t y = 1; y < h; ++y) {
    row[0] = grey(0, y);
    for (int32_t x = 1; x < w; ++x) {
      const float g = grey(x, y);
      row[x] = g;
      const float d = std::fabs(g - row[x - 1]) + std::fabs(g - prevRow[x]);
      sum += double(d);
      count += 2;
    }
    std::swap(row, prevRow);
  }
  return count == 0 ? 0.0f : float(sum / double(count));
}

// Mean of each 2 x 2 block; padded sizes are even, so every block is complete.
Plane halveChroma(const Plane& full) {
  Plane half;
  half.width = (full.width + 1) / 2;
  half.height = (full.height + 1) / 2;
  half.samples.resize(size_t(half.width) * half.height);
  const int32_t w = full.width;
  for (int32_t y = 0; y < half.height; ++y) {
    const float* r0 = &full.samples[size_t(2 * y) * w];
    const float* r1 = r0 + w;
    for (int32_t x = 0; x < half.width; ++x) {
      float s = 0.0f;
      s += r0[2 * x];
      s += r0[2 * x + 1];
      s += r1[2 * x];
      s += r1[2 * x + 1];
      half.samples[size_t(y) * half.width + x] = s / 4.0f;
    }
  }
  return half;
}

// Round half away from zero, then clamp to a byte; safe for any float, NaN included.
inline uint8_t toByte(float v) {
  const float r = std::round(v);
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return uint8_t(r);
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
  Image padStorage;
  const Image& img = padImage(image, wp, hp, padStorage);
  const int32_t qc = clampQuality(quality);
  const float step = quantiserStep(qc);
  const size_t n = size_t(wp) * hp;

  std::vector<Plane> planes;
  bool fullChroma = false;
  if (img.channels == 1) {
    Plane g{std::vector<float>(n), wp, hp};
    for (size_t i = 0; i < n; ++i) g.samples[i] = float(img.samples[i]) - kLevelShift;
    planes.push_back(std::move(g));
  } else {
    fullChroma = detailMeasure(img) > kDetailThreshold;
    Plane y{std::vector<float>(n), wp, hp}, cb{std::vector<float>(n), wp, hp},
        cr{std::vector<float>(n), wp, hp};
    const uint8_t* px = img.samples.data();
    for (size_t i = 0; i < n; ++i, px += 3) {
      const float r = px[0], g = px[1], b = px[2];
      y.samples[i] = (r * 0.299f + g * 0.587f) + b * 0.114f - kLevelShift;
      cb.samples[i] = (r * -0.1687f - g * 0.3313f) + b * 0.5f;
      cr.samples[i] = (r * 0.5f - g * 0.4187f) - b * 0.0813f;
    }
    planes.push_back(std::move(y));
    if (fullChroma) {
      planes.push_back(std::move(cb));
      planes.push_back(std::move(cr));
    } else {
      Plane cbHalf = halveChroma(cb);
      cb = Plane();
      Plane crHalf = halveChroma(cr);
      cr = Plane();
      planes.push_back(std::move(cbHalf));
      planes.push_back(std::move(crHalf));
    }
  }
  const bool colour = img.channels == 3;
  padStorage = Image();  // img may refer to it: not used from here on

  RangeEncoder enc;
  ProbabilityModel model;
  enc.encodeBit(model, kSlotColourFlag, colour);
  if (colour) enc.encodeBit(model, kSlotChromaFlag, fullChroma);
  for (Plane& p : planes) {
    encodePlane(enc, model, p.samples.data(), p.width, p.height, step);
    p = Plane();
  }
  enc.flush();

  ByteBuffer out;
  out.reserve(kHeaderSize + enc.output().size());
  writeStreamHeader(out, {uint32_t(image.width), uint32_t(image.height), uint8_t(qc),
                          uint8_t(image.channels)});
  out.insert(out.end(), enc.output().begin(), enc.output().end());
  return out;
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
  std::vector<float> first = decodePlane(dec, model, wp, hp, step);
  if (!colour) {
    work.samples.resize(n);
    for (size_t i = 0; i < n; ++i) work.samples[i] = toByte(first[i] + kLevelShift);
  } else {
    for (float& v : first) v = v + kLevelShift;
    const int32_t cw = fullChroma ? wp : wp / 2, ch = fullChroma ? hp : hp / 2;
    std::vector<float> cb = decodePlane(dec, model, cw, ch, step);
    std::vector<float> cr = decodePlane(dec, model, cw, ch, step);
    work.samples.resize(n * 3);
    uint8_t* out = work.samples.data();
    auto store = [&](size_t i, float y, float u, float v) {
      out[3 * i] = toByte(v * 1.402f + y);
      out[3 * i + 1] = toByte((y - u * 0.344136f) - v * 0.714136f);
      out[3 * i + 2] = toByte(u * 1.772f + y);
    };
    if (fullChroma) {
      for (size_t i = 0; i < n; ++i) store(i, first[i], cb[i], cr[i]);
    } else {
      // Bilinear upsampling.
      for (int32_t y = 0; y < hp; ++y) {
        const ChromaTap ty = chromaTap(y, ch);
        const int32_t y0 = ty.i0, y1 = ty.i1;
        const float fy = ty.frac;
        for (int32_t x = 0; x < wp; ++x) {
          const ChromaTap tx = chromaTap(x, cw);
          const int32_t x0 = tx.i0, x1 = tx.i1;
          const float fx = tx.frac;
          const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy);
          const float w01 = (1.0f - fx) * fy, w11 = fx * fy;
          const size_t i00 = size_t(y0) * cw + x0, i10 = size_t(y0) * cw + x1;
          const size_t i01 = size_t(y1) * cw + x0, i11 = size_t(y1) * cw + x1;
          float u = w10 * cb[i10] + w00 * cb[i00];
          u = u + w01 * cb[i01];
          u = u + w11 * cb[i11];
          float v = w10 * cr[i10] + w00 * cr[i00];
          v = v + w01 * cr[i01];
          v = v + w11 * cr[i11];
          const size_t i = size_t(y) * wp + x;
          store(i, first[i], u, v);
        }
      }
    }
  }
  first = std::vector<float>();

  postFilter(work.samples.data(), wp, hp, channels);
  if (wp == width && hp == height) return work;

  Image result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.samples.resize(size_t(width) * height * channels);
  const size_t rowBytes = size_t(width) * channels;
  for (int32_t y = 0; y < height; ++y) {
    std::memcpy(&result.samples[y * rowBytes], &work.samples[size_t(y) * wp * channels], rowBytes);
  }
  return result;
}

void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels) {
  if (width < 3 || height < 3) return;
  const size_t stride = size_t(width) * channels;
  const std::vector<uint8_t> src(samples, samples + stride * height);
  for (int32_t y = 1; y < height - 1; ++y) {
    for (int32_t x = 1; x < width - 1; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        const uint8_t* centre = &src[size_t(y) * stride + size_t(x) * channels + c];
        int lo = 255, hi = 0, sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int v = centre[dy * int64_t(stride) + dx * channels];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            sum += v;
          }
        }
        const int mean = sum / 9, range = hi - lo;
        uint8_t& out = samples[size_t(y) * stride + size_t(x) * channels + c];
        if (range < 12) {
          out = uint8_t(mean);
        } else if (range < 30) {
          out = uint8_t((mean + 2 * *centre) / 3);
        }
      }
    }
  }
}

}  // namespace wup
