#include "codec/subband_layout.h"

#include <cstddef>

namespace wup {

namespace {

// Visits every detail position with its band, level and parent position (or -1 when the
// parent formula leads outside the plane), finest level first, bands 1, 2, 3, row by row.
template <class Visit>
void forEachDetail(int32_t width, int32_t height, int32_t levels, Visit&& visit) {
  int32_t ws[8], hs[8];
  ws[0] = width;
  hs[0] = height;
  for (int32_t k = 1; k <= levels; ++k) {
    ws[k] = (ws[k - 1] + 1) / 2;
    hs[k] = (hs[k - 1] + 1) / 2;
  }
  const int32_t L = levels;
  const int64_t n = int64_t(width) * height;
  for (int32_t k = 1; k <= L; ++k) {
    const int32_t wk = ws[k], hk = hs[k], wPrev = ws[k - 1], hPrev = hs[k - 1];
    for (int band = 1; band <= 3; ++band) {
      const int32_t y0 = band == 1 ? 0 : hk, y1 = band == 1 ? hk : hPrev;
      const int32_t x0 = band == 2 ? 0 : wk, x1 = band == 2 ? wk : wPrev;
      for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
          int32_t px, py;
          if (k == L) {
            px = band == 2 ? x : x - ws[L];
            py = band == 1 ? y : y - hs[L];
          } else {
            px = band == 2 ? x / 2 : (x - wk) / 2 + ws[k + 1];
            py = band == 1 ? y / 2 : (y - hk) / 2 + hs[k + 1];
          }
          const int64_t p = int64_t(py) * width + px;
          visit(y * width + x, band, k, (p >= 0 && p < n) ? int32_t(p) : -1);
        }
      }
    }
  }
}

}  // namespace

SubbandLayout buildSubbandLayout(int32_t width, int32_t height, int32_t levels) {
  SubbandLayout l;
  l.width = width;
  l.height = height;
  l.levels = levels;
  const int32_t n = width * height;
  l.parent.assign(n, -1);
  l.band.assign(n, 0);
  l.level.assign(n, 0);

  int32_t wL = width, hL = height;
  for (int32_t k = 0; k < levels; ++k) {
    wL = (wL + 1) / 2;
    hL = (hL + 1) / 2;
  }
  l.roots.reserve(size_t(wL) * hL);
  for (int32_t y = 0; y < hL; ++y) {
    for (int32_t x = 0; x < wL; ++x) l.roots.push_back(y * width + x);
  }

  // Children are stored flat: count per parent, prefix sums, then fill in visiting order,
  // which keeps each list in the order its children were attached.
  l.childStart.assign(size_t(n) + 1, 0);
  forEachDetail(width, height, levels, [&](int32_t pos, int band, int32_t k, int32_t parent) {
    l.band[pos] = uint8_t(band);
    l.level[pos] = uint8_t(k);
    l.parent[pos] = parent;
    if (parent >= 0) ++l.childStart[size_t(parent) + 1];
  });
  for (int32_t i = 0; i < n; ++i) l.childStart[i + 1] += l.childStart[i];
  l.childList.resize(l.childStart[n]);
  std::vector<int32_t> fill(l.childStart.begin(), l.childStart.end() - 1);
  forEachDetail(width, height, levels, [&](int32_t pos, int, int32_t, int32_t parent) {
    if (parent >= 0) l.childList[fill[parent]++] = pos;
  });
  return l;
}

}  // namespace wup
