#include "codec/wavelet.h"

#include <algorithm>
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

struct Scratch {
  explicit Scratch(int32_t n) : line(n), s((n + 1) / 2), d(n / 2 + 1) {}
  std::vector<float> line, s, d;
};

template <void (*Transform)(float*, int32_t, float*, float*)>
void rows(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (w < 2) return;
  for (int32_t y = 0; y < h; ++y) Transform(plane + int64_t(y) * stride, w, sc.s.data(), sc.d.data());
}

template <void (*Transform)(float*, int32_t, float*, float*)>
void columns(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (h < 2) return;
  float* line = sc.line.data();
  for (int32_t x = 0; x < w; ++x) {
    for (int32_t y = 0; y < h; ++y) line[y] = plane[x + int64_t(y) * stride];
    Transform(line, h, sc.s.data(), sc.d.data());
    for (int32_t y = 0; y < h; ++y) plane[x + int64_t(y) * stride] = line[y];
  }
}

}  // namespace

void forwardDwt(float* line, int32_t n) {
  if (n < 2) return;
  Scratch sc(n);
  forwardLine(line, n, sc.s.data(), sc.d.data());
}

void inverseDwt(float* line, int32_t n) {
  if (n < 2) return;
  Scratch sc(n);
  inverseLine(line, n, sc.s.data(), sc.d.data());
}

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  Scratch sc(std::max(width, height));
  int32_t w = width, h = height;
  for (int32_t k = 0; k < levels; ++k) {
    if (w <= 1 || h <= 1) break;
    rows<forwardLine>(plane, width, w, h, sc);
    columns<forwardLine>(plane, width, w, h, sc);
    w = (w + 1) / 2;
    h = (h + 1) / 2;
  }
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  int32_t ws[kMaxLevels + 2], hs[kMaxLevels + 2];
  int32_t entries = 0;
  ws[0] = width;
  hs[0] = height;
  entries = 1;
  while (ws[entries - 1] > 1 && hs[entries - 1] > 1 && entries - 1 < levels &&
         entries < kMaxLevels + 2) {
    ws[entries] = (ws[entries - 1] + 1) / 2;
    hs[entries] = (hs[entries - 1] + 1) / 2;
    ++entries;
  }
  Scratch sc(std::max(width, height));
  for (int32_t e = entries - 1; e >= 1; --e) {
    columns<inverseLine>(plane, width, ws[e - 1], hs[e - 1], sc);
    rows<inverseLine>(plane, width, ws[e - 1], hs[e - 1], sc);
  }
}

}  // namespace wup
