#include "codec/wavelet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace wup {

int32_t waveletLevels(int32_t width, int32_t height) {
  int32_t d = std::min(width, height);
  int32_t levels = 0;
  while (d > 8 && levels < kMaxLevels) {
    d /= 2;
    ++levels;
  }
  return std::max(levels, 1);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Plain 1-D lifting: one line at a time, exactly as the transform is defined. The faster 2-D
// passes below must give the same bits; the tests compare them on random planes.

// Neighbours are clamped into their half (symmetric extension):
// s[i + 1] past the end reads s[ns - 1]; d[i - 1] before the start reads d[0];
// d[i] past the end (odd n) reads d[nd - 1].

// d[i] += c * (s[i + 1] + s[i])
inline void predict(float* d, const float* s, int32_t nd, int32_t ns, float c) {
  for (int32_t i = 0; i < nd; ++i) {
    const float right = s[i + 1 < ns ? i + 1 : ns - 1];
    d[i] = d[i] + c * (right + s[i]);
  }
}

// s[i] += c * (d[i] + d[i - 1])
inline void update(float* s, const float* d, int32_t ns, int32_t nd, float c) {
  for (int32_t i = 0; i < ns; ++i) {
    const float cur = d[i < nd ? i : nd - 1];
    const float left = d[i > 0 ? i - 1 : 0];
    s[i] = s[i] + c * (cur + left);
  }
}

// The subtracting passes are written as additions of the negated constant: a - c*x and
// a + (-c)*x are the same single-precision operation.
void forwardLine(float* x, int32_t n, float* s, float* d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < ns; ++i) s[i] = x[2 * i];
  for (int32_t i = 0; i < nd; ++i) d[i] = x[2 * i + 1];
  predict(d, s, nd, ns, kLiftAlpha);
  update(s, d, ns, nd, kLiftBeta);
  predict(d, s, nd, ns, kLiftGamma);
  update(s, d, ns, nd, kLiftDelta);
  for (int32_t i = 0; i < ns; ++i) x[i] = s[i] * kLiftK;
  for (int32_t i = 0; i < nd; ++i) x[ns + i] = d[i] / kLiftK;
}

void inverseLine(float* x, int32_t n, float* s, float* d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < ns; ++i) s[i] = x[i] / kLiftK;
  for (int32_t i = 0; i < nd; ++i) d[i] = x[ns + i] * kLiftK;
  update(s, d, ns, nd, -kLiftDelta);
  predict(d, s, nd, ns, -kLiftGamma);
  update(s, d, ns, nd, -kLiftBeta);
  predict(d, s, nd, ns, -kLiftAlpha);
  for (int32_t i = 0; i < ns; ++i) x[2 * i] = s[i];
  for (int32_t i = 0; i < nd; ++i) x[2 * i + 1] = d[i];
}

// ---------------------------------------------------------------------------------------------
// Fast passes. Every sample still sees the plain sequence of single-precision operations:
// the boundary cases are peeled off so that the inner loops have no clamping and vectorise,
// and columns are lifted in blocks of kBlock side by side (one lane per column).

// d[i] += c * (s[i + 1] + s[i]) for one row, boundaries peeled.
inline void predictRow(float* __restrict d, const float* __restrict s, int32_t nd, int32_t ns,
                       float c) {
  const int32_t inner = std::min(nd, ns - 1);  // i + 1 < ns
  for (int32_t i = 0; i < inner; ++i) d[i] = d[i] + c * (s[i + 1] + s[i]);
  for (int32_t i = inner; i < nd; ++i) d[i] = d[i] + c * (s[ns - 1] + s[i]);
}

// s[i] += c * (d[i] + d[i - 1]) for one row, boundaries peeled.
inline void updateRow(float* __restrict s, const float* __restrict d, int32_t ns, int32_t nd,
                      float c) {
  s[0] = s[0] + c * (d[0] + d[0]);
  const int32_t inner = std::min(ns, nd);  // i < nd
  for (int32_t i = 1; i < inner; ++i) s[i] = s[i] + c * (d[i] + d[i - 1]);
  for (int32_t i = std::max(inner, 1); i < ns; ++i) s[i] = s[i] + c * (d[nd - 1] + d[i - 1]);
}

void forwardRow(float* __restrict x, int32_t n, float* __restrict s, float* __restrict d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < nd; ++i) {
    s[i] = x[2 * i];
    d[i] = x[2 * i + 1];
  }
  if (ns > nd) s[nd] = x[2 * nd];
  predictRow(d, s, nd, ns, kLiftAlpha);
  updateRow(s, d, ns, nd, kLiftBeta);
  predictRow(d, s, nd, ns, kLiftGamma);
  updateRow(s, d, ns, nd, kLiftDelta);
  for (int32_t i = 0; i < ns; ++i) x[i] = s[i] * kLiftK;
  for (int32_t i = 0; i < nd; ++i) x[ns + i] = d[i] / kLiftK;
}

void inverseRow(float* __restrict x, int32_t n, float* __restrict s, float* __restrict d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < ns; ++i) s[i] = x[i] / kLiftK;
  for (int32_t i = 0; i < nd; ++i) d[i] = x[ns + i] * kLiftK;
  updateRow(s, d, ns, nd, -kLiftDelta);
  predictRow(d, s, nd, ns, -kLiftGamma);
  updateRow(s, d, ns, nd, -kLiftBeta);
  predictRow(d, s, nd, ns, -kLiftAlpha);
  for (int32_t i = 0; i < nd; ++i) {
    x[2 * i] = s[i];
    x[2 * i + 1] = d[i];
  }
  if (ns > nd) x[2 * nd] = s[nd];
}

// Columns are processed kBlock at a time: a block of the region is copied into a buffer of
// kBlock-float rows (low-pass rows first, then high-pass rows), lifted with one lane per column,
// and copied back. 32 floats are two 64-byte cache lines of each plane row: a column pass walks
// down every row of the region once per block, and wider blocks mean fewer of those walks (each
// touches a page per row, which costs address translations); the buffer, 128 bytes per row,
// still sits in the second-level cache.
constexpr int32_t kBlock = 32;
using Lane = float[kBlock];

// A row of lanes: a[l] = a[l] + c * (b[l] + e[l]) for every lane.
inline void liftLanes(float* __restrict a, const float* __restrict b, const float* __restrict e,
                      float c) {
  for (int32_t l = 0; l < kBlock; ++l) a[l] = a[l] + c * (b[l] + e[l]);
}

struct Scratch {
  // Lanes beyond a partial block's width are computed and never stored; the buffer starts
  // value-initialised (zero) so that they only ever hold finite values.
  explicit Scratch(int32_t n) : s((n + 1) / 2), d(n / 2 + 1), lanes(size_t(n) + 1) {}
  std::vector<float> s, d;  // halves of one row
  std::vector<Lane> lanes;  // a block of columns: ns low-pass rows, then nd high-pass rows
};

// Copies one row segment of a block; full blocks take the fixed-size path (a few vector moves
// instead of a variable-length copy).
inline void copyLanes(const float* src, float* dst, int32_t bw) {
  if (bw == kBlock) {
    std::memcpy(dst, src, sizeof(Lane));
  } else {
    std::memcpy(dst, src, size_t(bw) * sizeof(float));
  }
}

// dst = src * c (divide: src / c) for the stored lanes of a block.
inline void scaleLanes(float* __restrict src, float* __restrict dst, int32_t bw, float c,
                       bool divide) {
  if (bw == kBlock) {
    if (divide) {
      for (int32_t l = 0; l < kBlock; ++l) dst[l] = src[l] / c;
    } else {
      for (int32_t l = 0; l < kBlock; ++l) dst[l] = src[l] * c;
    }
    return;
  }
  for (int32_t l = 0; l < bw; ++l) dst[l] = divide ? src[l] / c : src[l] * c;
}

// dst = src * c (divide: src / c), all lanes; those past bw are not read from the plane.
inline void loadScaledLanes(const float* __restrict src, float* __restrict dst, int32_t bw,
                            float c, bool divide) {
  copyLanes(src, dst, bw);
  if (divide) {
    for (int32_t l = 0; l < kBlock; ++l) dst[l] = dst[l] / c;
  } else {
    for (int32_t l = 0; l < kBlock; ++l) dst[l] = dst[l] * c;
  }
}

void forwardRows(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (w < 2) return;
  for (int32_t y = 0; y < h; ++y) {
    forwardRow(plane + int64_t(y) * stride, w, sc.s.data(), sc.d.data());
  }
}

void inverseRows(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (w < 2) return;
  for (int32_t y = 0; y < h; ++y) {
    inverseRow(plane + int64_t(y) * stride, w, sc.s.data(), sc.d.data());
  }
}

// One sweep down a block lifts all four steps: step by step, each lifting runs a row or two
// behind the one before, so that every row it reads is final for its stage and no row it
// overwrites is still wanted by the stage before. Only a few rows around the front are touched
// at a time, and they stay in the first-level cache. The clamped neighbours are those of the
// plain lifting; clamping costs one index computation per row of kBlock lanes.
//
// Forward, at step j: rows 2j and 2j + 1 come in, then predict 1 and update 1 at index j - 1,
// then predict 2 and update 2 at index j - 2. Low-pass rows go straight back to the plane (their
// rows have been read); high-pass rows land on rows not yet read, so they wait in the buffer.
void forwardColumns(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (h < 2) return;
  const int32_t ns = (h + 1) / 2, nd = h - ns;
  Lane* s = sc.lanes.data();
  Lane* d = s + ns;
  for (int32_t x0 = 0; x0 < w; x0 += kBlock) {
    const int32_t bw = std::min(kBlock, w - x0);
    float* col = plane + x0;
    for (int32_t j = 0; j <= ns + 1; ++j) {
      if (j < ns) copyLanes(col + int64_t(2 * j) * stride, s[j], bw);
      if (j < nd) copyLanes(col + int64_t(2 * j + 1) * stride, d[j], bw);
      const int32_t i = j - 1;
      if (i >= 0 && i < nd) liftLanes(d[i], s[std::min(i + 1, ns - 1)], s[i], kLiftAlpha);
      if (i >= 0 && i < ns) {
        liftLanes(s[i], d[std::min(i, nd - 1)], d[std::max(i - 1, 0)], kLiftBeta);
      }
      const int32_t k = j - 2;
      if (k >= 0 && k < nd) liftLanes(d[k], s[std::min(k + 1, ns - 1)], s[k], kLiftGamma);
      if (k >= 0 && k < ns) {
        liftLanes(s[k], d[std::min(k, nd - 1)], d[std::max(k - 1, 0)], kLiftDelta);
        scaleLanes(s[k], col + int64_t(k) * stride, bw, kLiftK, false);
      }
    }
    for (int32_t i = 0; i < nd; ++i) scaleLanes(d[i], col + int64_t(ns + i) * stride, bw, kLiftK, true);
  }
}

// Inverse, at step j: high-pass row j comes in, then update 2 at index j, predict 2 and update 1
// at index j - 1, predict 1 at index j - 2, and rows 2(j - 2) and 2(j - 2) + 1 go out. The
// outputs overwrite low-pass rows not yet read, so those are taken into the buffer first.
void inverseColumns(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (h < 2) return;
  const int32_t ns = (h + 1) / 2, nd = h - ns;
  Lane* s = sc.lanes.data();
  Lane* d = s + ns;
  for (int32_t x0 = 0; x0 < w; x0 += kBlock) {
    const int32_t bw = std::min(kBlock, w - x0);
    float* col = plane + x0;
    for (int32_t i = 0; i < ns; ++i) loadScaledLanes(col + int64_t(i) * stride, s[i], bw, kLiftK, true);
    for (int32_t j = 0; j <= ns + 1; ++j) {
      if (j < nd) loadScaledLanes(col + int64_t(ns + j) * stride, d[j], bw, kLiftK, false);
      if (j < ns) liftLanes(s[j], d[std::min(j, nd - 1)], d[std::max(j - 1, 0)], -kLiftDelta);
      const int32_t i = j - 1;
      if (i >= 0 && i < nd) liftLanes(d[i], s[std::min(i + 1, ns - 1)], s[i], -kLiftGamma);
      if (i >= 0 && i < ns) {
        liftLanes(s[i], d[std::min(i, nd - 1)], d[std::max(i - 1, 0)], -kLiftBeta);
      }
      const int32_t k = j - 2;
      if (k >= 0 && k < nd) liftLanes(d[k], s[std::min(k + 1, ns - 1)], s[k], -kLiftAlpha);
      if (k >= 0 && k < ns) copyLanes(s[k], col + int64_t(2 * k) * stride, bw);
      if (k >= 0 && k < nd) copyLanes(d[k], col + int64_t(2 * k + 1) * stride, bw);
    }
  }
}

// Region sizes of the inverse: entry 0 is the plane, each further entry half of the one before,
// while both sides exceed 1 and at most `levels` levels. Returns the number of entries.
int32_t inverseRegions(int32_t width, int32_t height, int32_t levels, int32_t* ws, int32_t* hs) {
  ws[0] = width;
  hs[0] = height;
  int32_t entries = 1;
  while (ws[entries - 1] > 1 && hs[entries - 1] > 1 && entries - 1 < levels &&
         entries < kMaxLevels + 2) {
    ws[entries] = (ws[entries - 1] + 1) / 2;
    hs[entries] = (hs[entries - 1] + 1) / 2;
    ++entries;
  }
  return entries;
}

}  // namespace

void forwardDwt(float* line, int32_t n) {
  if (n < 2) return;
  std::vector<float> s((n + 1) / 2), d(n / 2);
  forwardLine(line, n, s.data(), d.data());
}

void inverseDwt(float* line, int32_t n) {
  if (n < 2) return;
  std::vector<float> s((n + 1) / 2), d(n / 2);
  inverseLine(line, n, s.data(), d.data());
}

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  Scratch sc(std::max(width, height));
  int32_t w = width, h = height;
  for (int32_t k = 0; k < levels; ++k) {
    if (w <= 1 || h <= 1) break;
    forwardRows(plane, width, w, h, sc);
    forwardColumns(plane, width, w, h, sc);
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  int32_t ws[kMaxLevels + 2], hs[kMaxLevels + 2];
  const int32_t entries = inverseRegions(width, height, levels, ws, hs);
  Scratch sc(std::max(width, height));
  for (int32_t e = entries - 1; e >= 1; --e) {
    inverseColumns(plane, width, ws[e - 1], hs[e - 1], sc);
    inverseRows(plane, width, ws[e - 1], hs[e - 1], sc);
  }
}

namespace plain {

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  const int32_t n = std::max(width, height);
  std::vector<float> line(n), s((n + 1) / 2), d(n / 2 + 1);
  int32_t w = width, h = height;
  for (int32_t k = 0; k < levels; ++k) {
    if (w <= 1 || h <= 1) break;
    for (int32_t y = 0; y < h; ++y) forwardLine(plane + int64_t(y) * width, w, s.data(), d.data());
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t y = 0; y < h; ++y) line[y] = plane[x + int64_t(y) * width];
      forwardLine(line.data(), h, s.data(), d.data());
      for (int32_t y = 0; y < h; ++y) plane[x + int64_t(y) * width] = line[y];
    }
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  int32_t ws[kMaxLevels + 2], hs[kMaxLevels + 2];
  const int32_t entries = inverseRegions(width, height, levels, ws, hs);
  const int32_t n = std::max(width, height);
  std::vector<float> line(n), s((n + 1) / 2), d(n / 2 + 1);
  for (int32_t e = entries - 1; e >= 1; --e) {
    const int32_t w = ws[e - 1], h = hs[e - 1];
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t y = 0; y < h; ++y) line[y] = plane[x + int64_t(y) * width];
      inverseLine(line.data(), h, s.data(), d.data());
      for (int32_t y = 0; y < h; ++y) plane[x + int64_t(y) * width] = line[y];
    }
    for (int32_t y = 0; y < h; ++y) inverseLine(plane + int64_t(y) * width, w, s.data(), d.data());
  }
}

}  // namespace plain

}  // namespace wup
