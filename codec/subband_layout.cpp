#include "codec/subband_layout.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace wup {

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

ParentMap SubbandLayout::parentMap(const BandRect& r) const {
  const int32_t k = r.level, L = levels;
  if (k == L) {
    return {r.band == 2 ? 0 : regionWidth[L], 0, r.band == 1 ? 0 : regionHeight[L], 0, 0};
  }
  const bool right = r.band != 2, lower = r.band != 1;
  return {right ? regionWidth[k] : 0, right ? regionWidth[k + 1] : 0,
          lower ? regionHeight[k] : 0, lower ? regionHeight[k + 1] : 0, 1};
}

// LL: (x + wL, y), (x, y + hL), (x + wL, y + hL), one per band of the coarsest level.
// Level k >= 2: the parent rule of band b at level k - 1 read backwards: the block whose
// top-left corner is (2 x + cx, 2 y + cy) with cx = w(k-1) - 2 wk for bands 1 and 3 (else 0)
// and cy = h(k-1) - 2 hk for bands 2 and 3 (else 0), i.e. position 2 p + cy * width + cx.
ChildShape SubbandLayout::childShape(const BandRect& r) const {
  const int32_t w = width;
  if (r.level == 0) {
    const int32_t wL = regionWidth[levels], hL = regionHeight[levels];
    return {1, 0, {wL, hL * w, hL * w + wL, 0}};
  }
  if (r.level == 1) return {0, 0, {0, 0, 0, 0}};
  const int32_t k = r.level;
  const int32_t cx = r.band != 2 ? regionWidth[k - 1] - 2 * regionWidth[k] : 0;
  const int32_t cy = r.band != 1 ? regionHeight[k - 1] - 2 * regionHeight[k] : 0;
  return {2, cy * w + cx, {0, 1, w, w + 1}};
}

// Candidate bits: LL 0 = band 1 (needs the column), 1 = band 2 (needs the row), 2 = band 3
// (needs both); block 0 = top-left, 1 = top-right, 2 = bottom-left, 3 = bottom-right.
uint8_t SubbandLayout::childColumns(const BandRect& r, int32_t x) const {
  if (!levelHasChildren(r.level)) return 0;
  if (r.level == 0) {
    return uint8_t(0b010 | (x + regionWidth[levels] < regionWidth[levels - 1] ? 0b101 : 0));
  }
  // Columns of the child band: bands 1 and 3 of level k - 1 start at w(k-1) and end at w(k-2);
  // band 2 ends at w(k-1).
  const int32_t k = r.level;
  const int32_t from = r.band != 2 ? regionWidth[k - 1] : 0;
  const int32_t end = r.band != 2 ? regionWidth[k - 2] : regionWidth[k - 1];
  const int32_t cx = from + 2 * (x - r.x0);
  return uint8_t((cx < end ? 0b0101 : 0) | (cx + 1 < end ? 0b1010 : 0));
}

uint8_t SubbandLayout::childRows(const BandRect& r, int32_t y) const {
  if (!levelHasChildren(r.level)) return 0;
  if (r.level == 0) {
    return uint8_t(0b001 | (y + regionHeight[levels] < regionHeight[levels - 1] ? 0b110 : 0));
  }
  const int32_t k = r.level;
  const int32_t from = r.band != 1 ? regionHeight[k - 1] : 0;
  const int32_t end = r.band != 1 ? regionHeight[k - 2] : regionHeight[k - 1];
  const int32_t cy = from + 2 * (y - r.y0);
  return uint8_t((cy < end ? 0b0011 : 0) | (cy + 1 < end ? 0b1100 : 0));
}

const int32_t* SubbandLayout::extrasBegin(int32_t p) const {
  const auto it = std::lower_bound(extraParents.begin(), extraParents.end(), p);
  if (it == extraParents.end() || *it != p) return nullptr;
  return extraChildren.data() + extraStart[size_t(it - extraParents.begin())];
}

const int32_t* SubbandLayout::extrasEnd(int32_t p) const {
  const auto it = std::lower_bound(extraParents.begin(), extraParents.end(), p);
  if (it == extraParents.end() || *it != p) return nullptr;
  return extraChildren.data() + extraStart[size_t(it - extraParents.begin()) + 1];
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

int SubbandLayout::children(int32_t pos, int32_t* out) const {
  const int32_t x = pos % width, y = pos / width;
  const int k = level(pos), b = band(pos);
  const BandRect r = bandRect(k == 0 ? 0 : 3 * k - 3 + b);
  const ChildShape shape = childShape(r);
  const uint8_t mask = childColumns(r, x) & childRows(r, y);
  int count = 0;
  for (int i = 0; i < 4; ++i) {
    if (mask >> i & 1) out[count++] = shape.scale * pos + shape.offset + shape.step[i];
  }
  for (const int32_t* e = extrasBegin(pos); e != extrasEnd(pos); ++e) out[count++] = *e;
  return count;
}

SubbandLayout buildSubbandLayout(int32_t width, int32_t height, int32_t levels) {
  if (levels < 0 || levels > kMaxLevels) throw std::invalid_argument(kErrBadLevels);
  SubbandLayout l;
  l.width = width;
  l.height = height;
  l.levels = levels;
  l.regionWidth[0] = width;
  l.regionHeight[0] = height;
  for (int32_t k = 1; k <= levels; ++k) {
    l.regionWidth[k] = lowPassSize(l.regionWidth[k - 1]);
    l.regionHeight[k] = lowPassSize(l.regionHeight[k - 1]);
  }
  const int32_t wL = l.regionWidth[levels], hL = l.regionHeight[levels];
  l.roots.reserve(size_t(wL) * hL);
  for (int32_t y = 0; y < hL; ++y) {
    for (int32_t x = 0; x < wL; ++x) l.roots.push_back(y * width + x);
  }

  // Extra children: a position whose parent lies on its own level (outside the region of the
  // next coarser level). Only the last column and the last row of a band below the coarsest
  // level can have such a parent, so only those are looked at, in attachment order.
  struct Extra {
    int32_t parent, child;
  };
  std::vector<Extra> extras;
  for (int32_t i = 1; i < l.bandCount(); ++i) {
    const BandRect r = l.bandRect(i);
    if (r.level == levels || r.x0 >= r.x1 || r.y0 >= r.y1) continue;
    const ParentMap m = l.parentMap(r);
    const int32_t wNext = l.regionWidth[r.level], hNext = l.regionHeight[r.level];
    for (int32_t y = r.y0; y < r.y1; ++y) {
      const bool lastRow = y == r.y1 - 1;
      for (int32_t x = lastRow ? r.x0 : r.x1 - 1; x < r.x1; ++x) {
        const int32_t px = m.parentX(x), py = m.parentY(y);
        if (px >= wNext || py >= hNext) extras.push_back({py * width + px, y * width + x});
      }
    }
  }
  std::stable_sort(extras.begin(), extras.end(),
                   [](const Extra& a, const Extra& b) { return a.parent < b.parent; });
  for (size_t i = 0; i < extras.size(); ++i) {
    if (i == 0 || extras[i].parent != extras[i - 1].parent) {
      l.extraParents.push_back(extras[i].parent);
      l.extraStart.push_back(int32_t(i));
    }
    l.extraChildren.push_back(extras[i].child);
  }
  l.extraStart.push_back(int32_t(extras.size()));
  return l;
}

}  // namespace wup
