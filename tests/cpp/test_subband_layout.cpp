/*
 * Checks the tree that links wavelet coefficients across scales in a plane stored row by row. The
 * roots are the LL band, and a detail position normally hangs from the position at half its offset
 * in the next coarser level. The first tests pin hand-computed positions, weights and the
 * exceptions that odd region sizes cause. The last one walks whole planes to show that parent and
 * children agree and that the links form a forest.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup {
namespace {

std::vector<int32_t> childrenOf(const SubbandLayout& l, int32_t p) {
  // children() fills the caller's array and returns how many entries it wrote; the rest stay
  // uninitialised, so only that many are copied.
  int32_t kids[SubbandLayout::kMaxChildren];
  return std::vector<int32_t>(kids, kids + l.children(p, kids));
}

TEST(SubbandLayout, Plane32x32WithTwoLevels) {
  const SubbandLayout l = buildSubbandLayout(32, 32, 2);
  ASSERT_EQ(l.roots.size(), 64u);
  EXPECT_EQ(l.roots[0], 0);
  EXPECT_EQ(l.roots[7], 7);
  EXPECT_EQ(l.roots[8], 32);
  EXPECT_EQ(l.roots[9], 33);

  // These are 105 (x 9, y 3) and 180 (x 20, y 5). For 180, level 1 starts at column 16: offset 4
  // halves to 2, level 2 starts at column 8, so the parent is column 10, row 2, which is 74.
  const int32_t p93 = 3 * 32 + 9, p205 = 5 * 32 + 20;
  EXPECT_EQ(l.band(p93), 1);
  EXPECT_EQ(l.level(p93), 2);
  EXPECT_EQ(l.parent(p93), 97);
  EXPECT_EQ(l.band(p205), 1);
  EXPECT_EQ(l.level(p205), 1);
  EXPECT_EQ(l.parent(p205), 74);
  EXPECT_EQ(childrenOf(l, 97), (std::vector<int32_t>{105, 353, 361}));
  EXPECT_EQ(childrenOf(l, 74), (std::vector<int32_t>{148, 149, 180, 181}));
  EXPECT_EQ(childrenOf(l, 0), (std::vector<int32_t>{8, 256, 264}));
  EXPECT_EQ(l.parent(0), -1);

  // Weights of every band.
  EXPECT_EQ(l.weight(0), 0.72f);
  EXPECT_EQ(l.weight(8), 1.0f);             // level 2, band 1
  EXPECT_EQ(l.weight(8 * 32), 1.0f);        // level 2, band 2
  EXPECT_EQ(l.weight(8 * 32 + 8), 1.42f);   // level 2, band 3
  EXPECT_EQ(l.weight(16), 1.22f);           // level 1, band 1
  EXPECT_EQ(l.weight(16 * 32), 1.22f);      // level 1, band 2
  EXPECT_EQ(l.weight(16 * 32 + 16), 1.64f); // level 1, band 3
}

TEST(SubbandLayout, WeightTable) {
  // Weights depend on the distance from the coarsest level, rising by 0.22 per finer level. That
  // is why level 2 of 2 above and level 6 of 6 here both give 1.0.
  const float bands12[] = {1.0f, 1.22f, 1.44f, 1.66f, 1.88f, 2.1f};
  const float band3[] = {1.42f, 1.64f, 1.86f, 2.08f, 2.3f, 2.52f};
  for (int d = 0; d < 6; ++d) {
    EXPECT_FLOAT_EQ(subbandWeight(1, 6 - d, 6), bands12[d]);
    EXPECT_FLOAT_EQ(subbandWeight(2, 6 - d, 6), bands12[d]);
    EXPECT_FLOAT_EQ(subbandWeight(3, 6 - d, 6), band3[d]);
  }
}

TEST(SubbandLayout, OddRegionPointsInsideItsOwnLevel) {
  const SubbandLayout l = buildSubbandLayout(288, 288, 6);
  // 288 halves to 144, 72, 36, 18, 9 and 5, so level 6 spans columns 5 to 8 and level 5 columns 9
  // to 17. Column 17 has offset 8, halved to 4, and 5 + 4 = 9 falls just past level 6. Its parent
  // is therefore in its own level, and position 9 has two children more than the usual four.
  const int32_t p17 = 17, p9 = 9;
  EXPECT_EQ(l.band(p17), 1);
  EXPECT_EQ(l.level(p17), 5);
  EXPECT_EQ(l.parent(p17), p9);
  EXPECT_EQ(l.band(p9), 1);
  EXPECT_EQ(l.level(p9), 5);
  EXPECT_EQ(childrenOf(l, p9), (std::vector<int32_t>{18, 19, 288 + 18, 288 + 19, 17, 288 + 17}));
}

TEST(SubbandLayout, LastLLRowOfHalfChromaPlaneHasOnlyBandOneChild) {
  const SubbandLayout l = buildSubbandLayout(960, 544, waveletLevels(960, 544));
  ASSERT_EQ(l.levels, 6);
  ASSERT_EQ(l.roots.size(), 15u * 9u);
  for (int32_t x = 0; x < 15; ++x) {
    // The 17 rows before the last split give 9 LL rows but 8 rows in bands 2 and 3, so LL row 8
    // has no counterpart there.
    EXPECT_EQ(childrenOf(l, 8 * 960 + x), (std::vector<int32_t>{8 * 960 + x + 15}));
  }
}

TEST(SubbandLayout, EveryDetailPositionHangsFromOneRoot) {
  for (auto [w, h] : {std::pair{64, 64}, std::pair{288, 288}, std::pair{96, 160},
                      std::pair{33, 17}, std::pair{1, 1}}) {
    const SubbandLayout l = buildSubbandLayout(w, h, waveletLevels(w, h));
    const int32_t n = w * h;
    std::vector<int> seen(n, 0);
    int64_t links = 0;
    for (int32_t p = 0; p < n; ++p) {
      for (int32_t c : childrenOf(l, p)) {
        EXPECT_EQ(l.parent(c), p);
        ++seen[c];
        ++links;
      }
    }
    // One link per position that is not a root: 64 x 64 has 4096 positions and 64 roots, hence
    // 4032 links.
    EXPECT_EQ(links, int64_t(n) - int64_t(l.roots.size()));
    for (int32_t r : l.roots) EXPECT_EQ(l.parent(r), -1);
    for (int32_t p = 0; p < n; ++p) {
      EXPECT_EQ(seen[p], l.parent(p) >= 0 ? 1 : 0);
      // Following parents ends at the LL band without cycles.
      int32_t q = p, steps = 0;
      while (l.parent(q) >= 0 && steps < 64) q = l.parent(q), ++steps;
      // The step limit keeps a cycle from hanging the test; the walk would then stop in a detail
      // band and fail here.
      ASSERT_EQ(l.band(q), 0) << w << "x" << h << " position " << p;
    }
  }
}

}  // namespace
}  // namespace wup
