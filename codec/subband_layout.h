// Arrangement of a transformed plane: band, level, parent and children of every position, and
// the quantisation weight that follows from band and level.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/format.h"
#include "codec/wavelet.h"

namespace wup {

constexpr float kWeightLL = 0.72f;
constexpr float kWeightPerLevel = 0.22f;
constexpr float kWeightDiagonal = 0.42f;

constexpr const char* kErrBadLevels = "buildSubbandLayout: levels out of range";

// Weight of a detail coefficient of `level` (1 = finest) in a plane of `levels` levels,
// or of the LL band for level 0.
inline float subbandWeight(int band, int level, int levels) {
  if (level == 0) return kWeightLL;
  float w = float(levels - level) * kWeightPerLevel + 1.0f;
  if (band == 3) w += kWeightDiagonal;
  return w;
}

// The positions of one band of one level: columns x0 .. x1 - 1 of rows y0 .. y1 - 1.
struct BandRect {
  int32_t x0, y0, x1, y1;
  int band;   // 0 = LL, 1 = top-right, 2 = bottom-left, 3 = bottom-right
  int level;  // 0 for LL, 1 (finest) .. levels (coarsest)
};

// Within one detail band the parent rule is the same affine map in each direction:
// parent x = ((x - xFrom) >> shift) + xTo, likewise for y, with shift 0 at the coarsest level
// (one parent per position) and 1 below it (one parent per 2 x 2 block). Within the band
// x - xFrom and y - yFrom are never negative, so the shift is the rule's division by 2.
struct ParentMap {
  int32_t xFrom, xTo, yFrom, yTo, shift;
  int32_t parentX(int32_t x) const { return ((x - xFrom) >> shift) + xTo; }
  int32_t parentY(int32_t y) const { return ((y - yFrom) >> shift) + yTo; }
};

// Where the children of the positions of one band lie. The parent rule, read backwards, gives
// each position up to four candidates: for a detail band the 2 x 2 block of the next finer
// level of the same band, for the LL band one position in each band of the coarsest level.
// Candidate i of position p is scale * p + offset + step[i]; a bit mask per position says which
// candidates exist (the bands of a level can be one row or column short of twice the size of
// the next coarser ones).
struct ChildShape {
  int32_t scale, offset;
  int32_t step[4];
};

// Children are derived, not stored. The parent rule also gives a few positions a parent on
// their own level (the last column or row of a band when a region size is odd just above it);
// those "extra" children, a handful per plane, are the only ones kept, and come after the
// candidates in each list, which is the order the lists are defined in (finer levels first,
// raster order within a band).
struct SubbandLayout {
  static constexpr int kMaxChildren = 16;

  int32_t width = 0;
  int32_t height = 0;
  int32_t levels = 0;
  // Level k + 1 transforms the top-left regionWidth[k] x regionHeight[k] samples; index
  // `levels` is the LL band.
  int32_t regionWidth[kMaxLevels + 1] = {};
  int32_t regionHeight[kMaxLevels + 1] = {};
  std::vector<int32_t> roots;  // LL positions, row by row
  // Extra children of extraParents[i] (ascending) are
  // extraChildren[extraStart[i] .. extraStart[i + 1]), in attachment order.
  std::vector<int32_t> extraParents;
  std::vector<int32_t> extraStart;
  std::vector<int32_t> extraChildren;

  int32_t size() const { return width * height; }

  // Bands in visiting order: i = 0 is the LL band, then for each level k = 1 .. levels the
  // bands 1, 2, 3 at i = 3k - 2 .. 3k. Some may be empty.
  int32_t bandCount() const { return 1 + 3 * levels; }
  BandRect bandRect(int32_t i) const;

  // The parent rule within one detail band (not the LL band).
  ParentMap parentMap(const BandRect& r) const;

  // Parent of the detail position (x, y) of `band` and `level` by the parent rule, or -1 when
  // the rule leads outside the plane (it never does for a position of a non-empty band).
  int32_t parentOf(int32_t x, int32_t y, int band, int level) const {
    const ParentMap m = parentMap({x, y, x + 1, y + 1, band, level});
    const int64_t p = int64_t(m.parentY(y)) * width + m.parentX(x);
    return p >= 0 && p < int64_t(width) * height ? int32_t(p) : -1;
  }

  // Candidate children of the positions of a band, and which of them exist at column x and
  // row y of it: the mask is childColumns(r, x) & childRows(r, y), bit i for candidate i.
  ChildShape childShape(const BandRect& r) const;
  // Whether the positions of a level have candidate children at all (the finest level has
  // none, nor has a plane without levels); where not, both masks below are 0.
  bool levelHasChildren(int level) const { return levels != 0 && level != 1; }
  // The level of a position's candidate children: the next finer one, the coarsest for LL.
  int candidateLevel(int level) const { return level == 0 ? levels : level - 1; }
  uint8_t childColumns(const BandRect& r, int32_t x) const;
  uint8_t childRows(const BandRect& r, int32_t y) const;

  // Extra children of p, or an empty range.
  const int32_t* extrasBegin(int32_t p) const;
  const int32_t* extrasEnd(int32_t p) const;

  // Per-position fields, derived; the hot loops work band by band instead.
  int level(int32_t pos) const;
  int band(int32_t pos) const;
  int32_t parent(int32_t pos) const;  // -1 for LL positions
  float weight(int32_t pos) const { return subbandWeight(band(pos), level(pos), levels); }
  // Writes the children of pos in order to out (room for kMaxChildren); returns their number.
  int children(int32_t pos, int32_t* out) const;
};

// levels must be 0 .. kMaxLevels (throws std::invalid_argument with kErrBadLevels otherwise).
SubbandLayout buildSubbandLayout(int32_t width, int32_t height, int32_t levels);

}  // namespace wup
