#include "codec/subband_layout.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace wup {

ParentMap SubbandLayout::parentMap(const BandRect& r) const {
  const int32_t k = r.level, L = levels;
  if (k == L) {
    return {r.band == 2 ? 0 : regionWidth[L], 0, r.band == 1 ? 0 : regionHeight[L], 0, 0};
  }
  const bool right = r.band != 2, lower = r.band != 1;
  return {right ? regionWidth[k] : 0, right ? regionWidth[k + 1] : 0,
          lower ? regionHeight[k] : 0, lower ? regionHeight[k + 1] : 0, 1};
}

BandRect SubbandLayout::bandRect(int32_t i) const {
  if (i == 0) return {0, 0, regionWidth[levels], regionHeight[levels], 0, 0};
  const int level = (i + 2) / 3, band = i - 3 * (level - 1);
  const int32_t wk = regionWidth[level], hk = regionHeight[level];
  const int32_t wPrev = regionWidth[level - 1], hPrev = regionHeight[level - 1];
  switch (band) {
    case 1: return {wk, 0, wPrev, hk, 1, level};
    case 2: return {0, hk, wk, hPrev, 2, level};
    default: return {wk, hk, wPrev, hPrev, 3, level};
  }
}

int SubbandLayout::level(int32_t pos) const {
  const int32_t x = pos % width, y = pos / width;
  int k = 0;  // the smallest region that holds the position is that of level k + 1
  while (k < levels && x < regionWidth[k + 1] && y < regionHeight[k + 1]) ++k;
  return k == levels ? 0 : k + 1;
}

int SubbandLayout::band(int32_t pos) const {
  const int k = level(pos);
  if (k == 0) return 0;
  const int32_t x = pos % width, y = pos / width;
  if (x < regionWidth[k]) return 2;
  return y < regionHeight[k] ? 1 : 3;
}

int32_t SubbandLayout::parent(int32_t pos) const {
  const int k = level(pos);
  if (k == 0) return -1;
  return parentOf(pos % width, pos / width, band(pos), k);
}

namespace {

// Calls visit(position, parent) for every detail position in attachment order: finest level
// first, bands 1, 2, 3, row by row. The parent rule never leads outside the plane here: a
// non-empty band of level k has its parents within the region of level k.
template <class Visit>
void forEachDetail(const SubbandLayout& l, Visit&& visit) {
  for (int32_t i = 1; i < l.bandCount(); ++i) {
    const BandRect r = l.bandRect(i);
    const ParentMap m = l.parentMap(r);
    for (int32_t y = r.y0; y < r.y1; ++y) {
      const int32_t row = y * l.width;
      const int32_t parentRow = m.parentY(y) * l.width;
      for (int32_t x = r.x0; x < r.x1; ++x) visit(row + x, parentRow + m.parentX(x));
    }
  }
}

}  // namespace

SubbandLayout buildSubbandLayout(int32_t width, int32_t height, int32_t levels) {
  if (levels < 0 || levels > kMaxLevels) throw std::invalid_argument(kErrBadLevels);
  SubbandLayout l;
  l.width = width;
  l.height = height;
  l.levels = levels;
  l.regionWidth[0] = width;
  l.regionHeight[0] = height;
  for (int32_t k = 1; k <= levels; ++k) {
    l.regionWidth[k] = (l.regionWidth[k - 1] + 1) / 2;
    l.regionHeight[k] = (l.regionHeight[k - 1] + 1) / 2;
  }
  const int32_t n = width * height;
  const int32_t wL = l.regionWidth[levels], hL = l.regionHeight[levels];
  l.roots.reserve(size_t(wL) * hL);
  for (int32_t y = 0; y < hL; ++y) {
    for (int32_t x = 0; x < wL; ++x) l.roots.push_back(y * width + x);
  }

  // Flat children lists: count per parent, turn the counts into start offsets, then place each
  // child at its parent's running offset in attachment order. Afterwards childStart[p] has
  // moved on to the start of p + 1, so the offsets are shifted back by one entry.
  l.childStart.assign(size_t(n) + 1, 0);
  int32_t* start = l.childStart.data();
  forEachDetail(l, [&](int32_t, int32_t parent) { ++start[parent]; });
  int32_t total = 0;
  for (int32_t p = 0; p < n; ++p) {
    const int32_t count = start[p];
    start[p] = total;
    total += count;
  }
  l.childList.resize(total);
  int32_t* list = l.childList.data();
  forEachDetail(l, [&](int32_t pos, int32_t parent) { list[start[parent]++] = pos; });
  std::copy_backward(start, start + n, start + n + 1);
  start[0] = 0;
  return l;
}

}  // namespace wup
