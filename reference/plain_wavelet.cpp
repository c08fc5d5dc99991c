// The 2-D transforms done plainly, one row or gathered column at a time through the line
// transform.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "codec/lifting_steps.h"
#include "codec/wavelet.h"
#include "reference/plain_kernels.h"

namespace wup::plain {

namespace {

// Splits a line into even and odd samples, lifts the two halves against each other in four steps
// and packs them back, low-pass half first. The plane transforms run this over shrinking top-left
// regions, finest first, rows before columns. The inverse takes the same regions coarsest first,
// columns before rows, through inverseDwt, so each step undoes the latest one still in place. Rows
// keep the full plane's stride at every level.
void forwardLine(float* x, int32_t n, float* s, float* d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < ns; ++i) s[i] = x[2 * i];
  for (int32_t i = 0; i < nd; ++i) d[i] = x[2 * i + 1];
  liftPredict(d, s, nd, ns, kLiftAlpha);
  liftUpdate(s, d, ns, nd, kLiftBeta);
  liftPredict(d, s, nd, ns, kLiftGamma);
  liftUpdate(s, d, ns, nd, kLiftDelta);
  // The even half gets the extra sample of an odd line: with n = 5, ns is 3 and nd is 2, so
  // x[0..2] end up low-pass and x[3..4] high-pass.
  for (int32_t i = 0; i < ns; ++i) x[i] = s[i] * kLiftK;
  for (int32_t i = 0; i < nd; ++i) x[ns + i] = d[i] / kLiftK;
}

// The regions the levels lift, finest first: each half of the one before, while both sides
// exceed 1, at most `levels` (and, for the inverse, at most maxLevels) of them.
std::vector<std::pair<int32_t, int32_t>> liftedRegions(int32_t width, int32_t height,
                                                       int32_t levels, int32_t maxLevels) {
  std::vector<std::pair<int32_t, int32_t>> regions;
  for (int32_t w = width, h = height; int32_t(regions.size()) < std::min(levels, maxLevels) &&
                                      w > 1 && h > 1;
       w = lowPassSize(w), h = lowPassSize(h)) {
    regions.emplace_back(w, h);
  }
  return regions;
}

}  // namespace

void forwardDwt(float* line, int32_t n) {
  // A single sample stays as it is; forwardLine would still scale it by kLiftK.
  if (n < 2) return;
  std::vector<float> s((n + 1) / 2), d(n / 2);
  forwardLine(line, n, s.data(), d.data());
}

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  const int32_t n = std::max(width, height);
  // Sized for the longer side, so that rows and columns of every level can share them.
  std::vector<float> line(n), s((n + 1) / 2), d(n / 2 + 1);
  for (const auto& [w, h] : liftedRegions(width, height, levels, levels)) {
    for (int32_t y = 0; y < h; ++y) forwardLine(plane + int64_t(y) * width, w, s.data(), d.data());
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t y = 0; y < h; ++y) line[y] = plane[x + int64_t(y) * width];
      forwardLine(line.data(), h, s.data(), d.data());
      for (int32_t y = 0; y < h; ++y) plane[x + int64_t(y) * width] = line[y];
    }
  }
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  const std::vector<std::pair<int32_t, int32_t>> regions =
      liftedRegions(width, height, levels, kMaxLevels + 1);
  std::vector<float> line(std::max(width, height));
  // A finer region can be undone only once the coarser ones have rebuilt its low-pass corner.
  for (auto r = regions.rbegin(); r != regions.rend(); ++r) {
    const auto [w, h] = *r;
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t y = 0; y < h; ++y) line[y] = plane[x + int64_t(y) * width];
      inverseDwt(line.data(), h);
      for (int32_t y = 0; y < h; ++y) plane[x + int64_t(y) * width] = line[y];
    }
    for (int32_t y = 0; y < h; ++y) inverseDwt(plane + int64_t(y) * width, w);
  }
}

}  // namespace wup::plain
