#include "codec/plane_codec.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "codec/coefficient_coder.h"
#include "codec/testing.h"
#include "codec/wavelet.h"

#ifdef WUP_SIMD_X86
#include <immintrin.h>
#endif

namespace wup {

// Quantisation goes band by band (the finest level's bands row by row, as the transform hands
// their rows out): the weight, and so the step of a band, is one number for the whole band;
// dequantisation looks it up by each value's class. The quantised integers reuse the storage of
// the floats they come from (a plane's worth of memory less); they are written with memcpy,
// which is how the language lets a buffer change the type it holds.

namespace {

void quantiseRowBaseline(float* samples, int32_t n, float delta) {
  for (int32_t x = 0; x < n; ++x) {
    const int32_t q = quantise(samples[x], delta);
    std::memcpy(&samples[x], &q, sizeof q);
  }
}

#ifdef WUP_SIMD_X86
// Eight at a time: the same division, rounding offset and truncation, and the sign put back by
// two's complement where the sample is below zero.
__attribute__((target("avx2"))) void quantiseRowAvx2(float* samples, int32_t n, float delta) {
  const __m256 d = _mm256_set1_ps(delta), rounding = _mm256_set1_ps(kQuantiserRounding);
  const __m256 signBit = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
  int32_t x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 c = _mm256_loadu_ps(samples + x);
    const __m256i m = _mm256_cvttps_epi32(
        _mm256_add_ps(_mm256_div_ps(_mm256_andnot_ps(signBit, c), d), rounding));
    const __m256i negative = _mm256_castps_si256(_mm256_cmp_ps(c, zero, _CMP_LT_OQ));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples + x),
                        _mm256_sub_epi32(_mm256_xor_si256(m, negative), negative));
  }
  quantiseRowBaseline(samples + x, n - x, delta);
}
#endif

struct PlaneKernels {
  QuantiseRow quantiseRow;
};
constexpr PlaneKernels kBaseline{quantiseRowBaseline};
#ifdef WUP_SIMD_X86
constexpr PlaneKernels kAvx2{quantiseRowAvx2};
constexpr const PlaneKernels* kAvx2Kernels = &kAvx2;
#else
constexpr const PlaneKernels* kAvx2Kernels = nullptr;
#endif

}  // namespace

// The row kernel of `level`, chosen once per plane.
QuantiseRow quantiseRowKernel(SimdLevel level) {
  return kernelsFor(level, kBaseline, kAvx2Kernels).quantiseRow;
}

namespace {

// Quantises row y's part of band r in place.
void quantiseBandRow(QuantiseRow quantiseRow, float* row, int32_t y, const BandRect& r,
                     float delta) {
  if (y >= r.y0 && y < r.y1) quantiseRow(row + r.x0, r.x1 - r.x0, delta);
}

float bandDelta(const BandRect& r, float step, int32_t levels) {
  return step * subbandWeight(r.band, r.level, levels);
}

// Quantises rows [y0, y1) of the bands of a transformed plane, but for the finest level's where
// those are done.
void quantiseBands(float* plane, int32_t width, const SubbandLayout& layout, bool finestDone,
                   float step, int32_t y0 = 0, int32_t y1 = INT32_MAX) {
  const QuantiseRow quantiseRow = quantiseRowKernel(bestSimdLevel());
  for (int32_t b = 0; b < layout.bandCount(); ++b) {
    const BandRect r = layout.bandRect(b);
    if (finestDone && r.level == 1) continue;
    const float delta = bandDelta(r, step, layout.levels);
    for (int32_t y = std::max(r.y0, y0); y < std::min(r.y1, y1); ++y) {
      quantiseBandRow(quantiseRow, plane + int64_t(y) * width, y, r, delta);
    }
  }
}

// Rows of the plane per part of the quantisation on threads.
constexpr int32_t kQuantiseRows = 64;

const int32_t* quantised(const float* plane) { return reinterpret_cast<const int32_t*>(plane); }

// The dequantisation weights by class (level * 4 + band, level 0 being the LL band).
struct ClassWeights {
  float w[(kMaxLevels + 1) * 4];
  explicit ClassWeights(int32_t levels) {
    for (int level = 0; level <= kMaxLevels; ++level) {
      for (int band = 0; band < 4; ++band) w[level * 4 + band] = subbandWeight(band, level, levels);
    }
  }
};

// The plane's dequantised coefficients, before the inverse transform, on the calling thread.
// With `kept` above 0 only those outside the finest `kept` levels are set: the others are
// decoded, since the stream holds them, but nothing reads them.
FloatPlane decodeCoefficientPlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                                  int32_t height, float step, int32_t kept = 0) {
  SignificantPlane p = decodePlaneSignificant(dec, model, width, height, step);
  FloatPlane x = std::move(p.memory);
  {
    const SignificantSet significant = std::move(p.significant);
    if (kept == 0) {
      std::memset(x.raw(), 0, size_t(width) * size_t(height) * sizeof(float));
    } else {  // only the coarser levels' region is read
      const SubbandLayout layout = buildSubbandLayout(width, height, p.levels);
      const int32_t w = layout.regionWidth[kept], h = layout.regionHeight[kept];
      for (int32_t y = 0; y < h; ++y) {
        std::memset(x.get() + int64_t(y) * width, 0, size_t(w) * sizeof(float));
      }
    }
    // Only the significant positions need dequantising: every other one is 0 and stays 0.0f.
    const ClassWeights classWeights(p.levels);
    const float* weights = classWeights.w;
    const int32_t* positions = significant.positions.data();
    const uint8_t* classes = significant.classes.data();
    const int32_t* values = significant.values.data();
    if (kept == 0) {
      for (size_t i = 0; i < significant.size(); ++i) {
        x[size_t(positions[i])] = dequantise(values[i], step, weights[classes[i]]);
      }
    } else {
      // A class is level * 4 + band, level 0 being the LL band.
      for (size_t i = 0; i < significant.size(); ++i) {
        const int level = classes[i] / 4;
        if (level != 0 && level <= kept) continue;
        x[size_t(positions[i])] = dequantise(values[i], step, weights[classes[i]]);
      }
    }
  }  // the lists are released before the inverse transform
  return x;
}

// Parts of the dequantisation on threads: rows of the plane cleared, entries of the list set.
constexpr int32_t kClearRows = 64;
constexpr size_t kDequantiseEntries = size_t(1) << 16;

}  // namespace

SignificantPlane decodePlaneSignificant(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                                        int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  const int32_t top = checkedTopBitPlane(dec, model);
  const size_t n = size_t(width) * size_t(height);
  SignificantPlane p;
  p.memory = FloatPlane(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  p.width = width;
  p.height = height;
  p.levels = levels;
  p.step = step;
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  p.significant = SignificantSet(size_t(layout.size()), true);
  // The coder's working memory, four bytes per position like the plane's samples, is the
  // plane's memory: that is not needed before the values are known, and the decoder needs one
  // plane-sized array less.
  static_assert(sizeof(float) == sizeof(uint32_t), "four bytes per sample");
  decodeSignificant(dec, model, layout, top, p.significant, static_cast<uint32_t*>(p.memory.raw()));
  return p;
}

FloatPlane dequantisedPlane(SignificantPlane&& coded, const ParallelParts& parallel) {
  SignificantPlane p = std::move(coded);
  const int32_t width = p.width, height = p.height;
  parallel((height + kClearRows - 1) / kClearRows, [&](int32_t i) {
    const int32_t y0 = i * kClearRows, rows = std::min(kClearRows, height - y0);
    std::memset(p.memory.get() + int64_t(y0) * width, 0, size_t(rows) * width * sizeof(float));
  });
  const ClassWeights weights(p.levels);
  const SignificantSet& s = p.significant;
  float* x = p.memory.get();
  parallel(int32_t((s.size() + kDequantiseEntries - 1) / kDequantiseEntries), [&](int32_t i) {
    const size_t begin = size_t(i) * kDequantiseEntries;
    const size_t end = std::min(s.size(), begin + kDequantiseEntries);
    for (size_t k = begin; k < end; ++k) {
      x[size_t(s.positions[k])] = dequantise(s.values[k], p.step, weights.w[s.classes[k]]);
    }
  });
  return std::move(p.memory);
}

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  forwardDwt2D(plane, width, height, levels);
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  quantiseBands(plane, width, layout, false, step);
  encodeCoefficients(enc, model, quantised(plane), layout);
}

namespace {

// The plane transformed and quantised, in parts run by `parallel` where given; finish(coder,
// coefficients) codes it.
template <class Finish>
void transformAndCode(const RowFunction& makeRow, float* plane, int32_t width, int32_t height,
                      float step, CoderScratch& scratch, const ParallelParts* parallel,
                      const std::function<void()>& quantisedAll, Finish&& finish) {
  const int32_t levels = waveletLevels(width, height);
  const SubbandLayout layout = buildSubbandLayout(width, height, levels);
  // The finest level's bands are quantised as their rows come out of the transform, and handed
  // to the coder, while in the cache; the others once the transform is done.
  FinestRowEncoder coder(layout, scratch);
  constexpr int32_t kFinestBands = 3;
  BandRect finest[kFinestBands];
  float deltas[kFinestBands];
  for (int32_t b = 0, i = 0; b < layout.bandCount(); ++b) {
    const BandRect r = layout.bandRect(b);
    if (r.level != 1) continue;
    finest[i] = r;
    deltas[i++] = bandDelta(r, step, levels);
  }
  const QuantiseRow quantiseRow = quantiseRowKernel(bestSimdLevel());
  const auto quantiseFinest = [&](int32_t y, float* row) {
    for (int32_t b = 0; b < kFinestBands; ++b) {
      quantiseBandRow(quantiseRow, row, y, finest[b], deltas[b]);
    }
  };
  if (parallel != nullptr) {
    // The coder takes the finest level's rows in parts once the plane is quantised, which gives
    // the same descendant tops as taking them as they come.
    forwardDwt2D(makeRow, plane, width, height, levels, *parallel, quantiseFinest);
    const int32_t rows = layout.regionHeight[1];
    (*parallel)((rows + kQuantiseRows - 1) / kQuantiseRows, [&](int32_t i) {
      quantiseBands(plane, width, layout, true, step, i * kQuantiseRows, (i + 1) * kQuantiseRows);
    });
    coder.prepare(quantised(plane), *parallel);
  } else {
    ForwardRows rows(plane, width, height, levels);
    const auto takeFinished = [&] {
      int32_t y = 0;
      while (float* row = rows.finished(y)) {
        quantiseFinest(y, row);
        coder.finestRow(y, quantised(row));
      }
    };
    for (int32_t y = 0; y < height; ++y) {
      makeRow(y, rows.row(y));
      takeFinished();
    }
    rows.finish();
    takeFinished();
    quantiseBands(plane, width, layout, true, step);
  }
  if (quantisedAll) quantisedAll();
  finish(coder, quantised(plane));
}

}  // namespace

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, const RowFunction& makeRow,
                 float* plane, int32_t width, int32_t height, float step, CoderScratch& scratch) {
  transformAndCode(makeRow, plane, width, height, step, scratch, nullptr, nullptr,
                   [&](FinestRowEncoder& coder, const int32_t* q) { coder.encode(enc, model, q); });
}

void recordPlane(DecisionRecorder& out, const RowFunction& makeRow, float* plane, int32_t width,
                 int32_t height, float step, CoderScratch& scratch,
                 const ParallelParts* parallel, const std::function<void()>& quantised) {
  transformAndCode(makeRow, plane, width, height, step, scratch, parallel, quantised,
                   [&](FinestRowEncoder& coder, const int32_t* q) { coder.record(out, q); });
}

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  const FloatPlane x = decodeCoefficientPlane(dec, model, width, height, step);
  inverseDwt2D(x.get(), width, height, levels);
  return std::vector<float>(x.get(), x.get() + size_t(width) * size_t(height));
}

namespace {

// Catmull-Rom weights of the samples at -1, 0, 1, 2 for a point `f` past sample 0.
void cubicWeights(float f, float w[4]) {
  const float f2 = f * f, f3 = f2 * f;
  w[0] = 0.5f * (-f3 + 2.0f * f2 - f);
  w[1] = 0.5f * (3.0f * f3 - 5.0f * f2 + 2.0f);
  w[2] = 0.5f * (-3.0f * f3 + 4.0f * f2 + f);
  w[3] = 0.5f * (f3 - f2);
}

// The w x h samples at `in` (rows `stride` apart) times `scale`, resampled `shift` of a sample
// right and down by cubic interpolation with the edge samples repeated outwards, into `out`.
void scaledShifted(const float* in, int32_t stride, int32_t w, int32_t h, float scale,
                   float shift, float* out) {
  if (shift == 0.0f) {
    for (int32_t y = 0; y < h; ++y) {
      const float* r = in + int64_t(y) * stride;
      for (int32_t x = 0; x < w; ++x) out[size_t(y) * w + x] = r[x] * scale;
    }
    return;
  }
  float c[4];
  cubicWeights(shift, c);
  const auto row = [&](int32_t y) { return in + int64_t(std::clamp(y, 0, h - 1)) * stride; };
  std::vector<float> line(size_t(w) + 3);  // one sample more on the left, two on the right
  for (int32_t y = 0; y < h; ++y) {
    const float *a = row(y - 1), *b = row(y), *d = row(y + 1), *e = row(y + 2);
    float* l = line.data() + 1;
    for (int32_t x = 0; x < w; ++x) {
      l[x] = (c[0] * a[x] + c[1] * b[x] + c[2] * d[x] + c[3] * e[x]) * scale;
    }
    l[-1] = l[0];
    l[w] = l[w + 1] = l[w - 1];
    float* o = out + size_t(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      o[x] = c[0] * l[x - 1] + c[1] * l[x] + c[2] * l[x + 1] + c[3] * l[x + 2];
    }
  }
}

}  // namespace

ReducedPlane decodePlaneReduced(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                                int32_t height, float step, int32_t kept, float shift) {
  const int32_t levels = waveletLevels(width, height);
  if (kept < 0 || kept > levels) throw std::runtime_error(kErrReduceBeyondLevels);
  FloatPlane x = decodeCoefficientPlane(dec, model, width, height, step, kept);
  inverseDwt2DKeeping(x.get(), width, height, levels, kept);
  ReducedPlane r;
  r.width = width;
  r.height = height;
  for (int32_t k = 0; k < kept; ++k) {
    r.width = lowPassSize(r.width);
    r.height = lowPassSize(r.height);
  }
  // The low-pass band is the picture's local means times the gain of `kept` levels in two
  // directions.
  double gain = 1.0;
  for (int32_t k = 0; k < 2 * kept; ++k) gain *= lowPassGain();
  const float scale = float(1.0 / gain);
  r.samples.resize(size_t(r.width) * size_t(r.height));
  scaledShifted(x.get(), width, r.width, r.height, scale, shift, r.samples.data());
  return r;
}

PlaneRows decodePlaneRows(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                          int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  FloatPlane x = decodeCoefficientPlane(dec, model, width, height, step);
  float* samples = x.get();  // the memory stays where it is when the buffer moves
  return PlaneRows{std::move(x), InverseRows(samples, width, height, levels)};
}

}  // namespace wup
