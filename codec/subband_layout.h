// Arrangement of a transformed plane: band, level, parent and children of every position, and
// the quantisation weight that follows from band and level.
#pragma once

#include <cstdint>
#include <vector>

namespace wup {

constexpr float kWeightLL = 0.72f;
constexpr float kWeightPerLevel = 0.22f;
constexpr float kWeightDiagonal = 0.42f;

// Weight of a detail coefficient of `level` (1 = finest) in a plane of `levels` levels,
// or of the LL band for level 0.
inline float subbandWeight(int band, int level, int levels) {
  if (level == 0) return kWeightLL;
  float w = float(levels - level) * kWeightPerLevel + 1.0f;
  if (band == 3) w += kWeightDiagonal;
  return w;
}

struct SubbandLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t levels = 0;
  std::vector<int32_t> parent;  // -1 for LL positions
  std::vector<uint8_t> band;    // 0 = LL, 1 = top-right, 2 = bottom-left, 3 = bottom-right
  std::vector<uint8_t> level;   // 0 for LL, 1 (finest) .. levels (coarsest)
  // Children of position p are childList[childStart[p] .. childStart[p + 1]), in the order in
  // which they were attached (finer levels first, raster order within a level).
  std::vector<int32_t> childStart;
  std::vector<int32_t> childList;
  std::vector<int32_t> roots;  // LL positions, row by row

  int32_t size() const { return width * height; }
  float weight(int32_t pos) const { return subbandWeight(band[pos], level[pos], levels); }
};

SubbandLayout buildSubbandLayout(int32_t width, int32_t height, int32_t levels);

}  // namespace wup
