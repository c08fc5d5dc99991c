#include "codec/coefficient_coder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace wup {

namespace {

// Context word of a position, kept up to date as positions become significant, so that a test
// reads one word instead of four neighbours, a parent and a band:
//   bits 0-7   state of the left, right, up and down neighbour, two bits each:
//              0 not significant (or no such neighbour), 1 negative, 2 positive
//   bit 8      the parent is significant (kept up to date once the position can be tested)
//   bits 9-10  band
//   bits 11-12 the left / right neighbour exists (up and down follow from the position)
//   bit 13     the position itself is significant
//   bit 14     its descendant set has been split, so its children are being tested
//   bit 15     it has children
constexpr int kShiftLeft = 0, kShiftRight = 2, kShiftUp = 4, kShiftDown = 6;
constexpr uint16_t kNegative = 1, kPositive = 2;
constexpr uint16_t kParentSignificant = 1 << 8;
constexpr int kBandShift = 9;
constexpr uint16_t kHasLeft = 1 << 11, kHasRight = 1 << 12;
constexpr uint16_t kSignificant = 1 << 13, kSplit = 1 << 14, kHasChildren = 1 << 15;

// From the neighbour byte: 8 x the number of significant neighbours, and the sign context
// 3 x horizontal class + vertical class, the class of an axis being that of its first
// significant neighbour (left before right, up before down): 0 negative, 1 positive, 2 none.
struct NeighbourTables {
  uint8_t count8[256];
  uint8_t signClass[256];
  constexpr NeighbourTables() : count8(), signClass() {
    for (int nb = 0; nb < 256; ++nb) {
      const int left = nb & 3, right = nb >> 2 & 3, up = nb >> 4 & 3, down = nb >> 6 & 3;
      count8[nb] = uint8_t(8 * ((left != 0) + (right != 0) + (up != 0) + (down != 0)));
      const int h = left ? left - 1 : (right ? right - 1 : 2);
      const int v = up ? up - 1 : (down ? down - 1 : 2);
      signClass[nb] = uint8_t(3 * h + v);
    }
  }
};
constexpr NeighbourTables kNeighbourTables;

// The lists visit positions all over the plane; the data of the entry this many places ahead
// is fetched early, so that the cache misses overlap instead of stalling one by one.
constexpr size_t kPrefetchDistance = 16;

// LIS entries pack the position and the set kind: position << 1 | kind.
constexpr uint32_t kKindD = 0;  // all descendants
constexpr uint32_t kKindL = 1;  // descendants except the children

int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

// Context words at their start: band, horizontal neighbours and children; nothing significant.
std::vector<uint16_t> initialContexts(const SubbandLayout& layout) {
  const int32_t width = layout.width, n = layout.size();
  const int32_t* childStart = layout.childStart.data();
  std::vector<uint16_t> ctx(static_cast<size_t>(n));
  for (int32_t i = 0; i < layout.bandCount(); ++i) {
    const BandRect r = layout.bandRect(i);
    for (int32_t y = r.y0; y < r.y1; ++y) {
      const int32_t row = y * width;
      for (int32_t x = r.x0; x < r.x1; ++x) {
        const bool hasChildren = childStart[row + x + 1] > childStart[row + x];
        ctx[row + x] = uint16_t(r.band << kBandShift | (x > 0 ? kHasLeft : 0) |
                                (x < width - 1 ? kHasRight : 0) | (hasChildren ? kHasChildren : 0));
      }
    }
  }
  return ctx;
}

// The bit-plane passes, shared by both directions. Side supplies the bits: the encoder
// computes and writes them, the decoder reads them and rebuilds the values.
template <class Side>
void codePasses(Side& side, const SubbandLayout& layout, int topBitPlane) {
  const int32_t width = layout.width, n = layout.size();
  const int32_t* childStart = layout.childStart.data();
  const int32_t* childList = layout.childList.data();

  std::vector<uint16_t> ctxStore = initialContexts(layout);
  uint16_t* ctx = ctxStore.data();
  // LIP and LSP hold at most n positions; reserving that much costs address space only, and
  // spares the copies of a growing vector.
  std::vector<int32_t> lip, lsp;
  lip.reserve(size_t(n));
  lsp.reserve(size_t(n));
  lip.assign(layout.roots.begin(), layout.roots.end());
  std::vector<uint32_t> lis;
  lis.reserve(layout.roots.size() * 2);
  for (int32_t r : layout.roots) lis.push_back(uint32_t(r) << 1 | kKindD);
  size_t refineCount = 0;

  auto band = [&](int32_t q) { return ctx[q] >> kBandShift & 3; };

  // Tests position q at the pass of bit plane `plane`; returns true when it became significant.
  auto testPosition = [&](int32_t q, int plane) {
    const uint16_t w = ctx[q];
    const int nb = w & 0xFF;
    // 8 * neighbours + 2 * band + parent flag; bits 8-10 of the word are parent flag and band.
    const int slot = kSlotSignificance + kNeighbourTables.count8[nb] + (w >> 8 & 7);
    if (!side.significance(q, plane, slot)) return false;
    const int b = w >> kBandShift & 3;
    const bool negative = side.sign(q, plane, kSlotSign + 9 * b + kNeighbourTables.signClass[nb]);
    ctx[q] = uint16_t(w | kSignificant);
    const uint16_t st = negative ? kNegative : kPositive;
    if (w & kHasLeft) ctx[q - 1] |= uint16_t(st << kShiftRight);
    if (w & kHasRight) ctx[q + 1] |= uint16_t(st << kShiftLeft);
    if (q >= width) ctx[q - width] |= uint16_t(st << kShiftDown);
    if (q < n - width) ctx[q + width] |= uint16_t(st << kShiftUp);
    // Children not yet released get the parent flag when their set is split.
    if (w & kSplit) {
      for (int32_t i = childStart[q]; i < childStart[q + 1]; ++i) {
        ctx[childList[i]] |= kParentSignificant;
      }
    }
    lsp.push_back(q);
    return true;
  };

  for (int plane = topBitPlane; plane >= 0; --plane) {
    // List pass; positions that became significant leave the list.
    size_t kept = 0;
    for (size_t i = 0; i < lip.size(); ++i) {
      if (i + kPrefetchDistance < lip.size()) side.prefetchTest(ctx, lip[i + kPrefetchDistance]);
      const int32_t q = lip[i];
      if (!testPosition(q, plane)) lip[kept++] = q;
    }
    lip.resize(kept);

    // Set pass. Entries appended here are visited in this pass too; removed entries are
    // dropped by compaction, which keeps the order of the rest.
    kept = 0;
    for (size_t j = 0; j < lis.size(); ++j) {
      if (j + kPrefetchDistance < lis.size()) {
        const int32_t ahead = int32_t(lis[j + kPrefetchDistance] >> 1);
        side.prefetchTest(ctx, ahead);
        __builtin_prefetch(&childStart[ahead]);
      }
      const uint32_t entry = lis[j];
      const int32_t p = int32_t(entry >> 1);
      const int32_t c0 = childStart[p], c1 = childStart[p + 1];
      if ((entry & 1) == kKindD) {
        if (!side.descendants(p, plane, kSlotDescendants + band(p))) {
          lis[kept++] = entry;
          continue;
        }
        ctx[p] |= kSplit;
        const uint16_t parentFlag = ctx[p] & kSignificant ? kParentSignificant : 0;
        bool grandchildren = false;
        for (int32_t i = c0; i < c1; ++i) {
          const int32_t c = childList[i];
          ctx[c] |= parentFlag;
          if (!testPosition(c, plane)) lip.push_back(c);
          grandchildren |= (ctx[c] & kHasChildren) != 0;
        }
        if (grandchildren) lis.push_back(uint32_t(p) << 1 | kKindL);
      } else {
        if (!side.grandDescendants(childList + c0, childList + c1, plane,
                                   kSlotGrandDescendants + band(p))) {
          lis[kept++] = entry;
          continue;
        }
        for (int32_t i = c0; i < c1; ++i) lis.push_back(uint32_t(childList[i]) << 1 | kKindD);
      }
    }
    lis.resize(kept);

    // Refinement of positions found significant in earlier passes.
    for (size_t i = 0; i < refineCount; ++i) {
      if (i + kPrefetchDistance < refineCount) side.prefetchRefine(ctx, lsp[i + kPrefetchDistance]);
      const int32_t q = lsp[i];
      side.refine(q, plane, kSlotRefinement + 4 * band(q) + (plane & 3));
    }
    refineCount = lsp.size();
  }
}

struct EncoderSide {
  RangeEncoder& enc;
  ProbabilityModel& model;
  const int32_t* coef;
  const int8_t* descendantTop;  // largest floor(log2 |c|) below a position, -1 if none

  static uint32_t magnitude(int32_t c) { return uint32_t(std::abs(c)); }
  void prefetchTest(const uint16_t* ctx, int32_t q) const {
    __builtin_prefetch(&ctx[q]);
    __builtin_prefetch(&coef[q]);
  }
  void prefetchRefine(const uint16_t* ctx, int32_t q) const { prefetchTest(ctx, q); }
  int put(int slot, int bit) {
    enc.encodeBit(model, slot, bit);
    return bit;
  }
  // |c| >= 2^plane
  bool significance(int32_t q, int plane, int slot) {
    return put(slot, (magnitude(coef[q]) >> plane) != 0);
  }
  bool sign(int32_t q, int, int slot) { return put(slot, coef[q] < 0); }
  bool descendants(int32_t p, int plane, int slot) {
    return put(slot, descendantTop[p] >= plane);
  }
  bool grandDescendants(const int32_t* c, const int32_t* end, int plane, int slot) {
    int bit = 0;
    for (; c != end && !bit; ++c) bit = descendantTop[*c] >= plane;
    return put(slot, bit);
  }
  void refine(int32_t q, int plane, int slot) { put(slot, int(magnitude(coef[q]) >> plane & 1)); }
};

struct DecoderSide {
  RangeDecoder& dec;
  ProbabilityModel& model;
  int32_t* values;

  void prefetchTest(const uint16_t* ctx, int32_t q) const { __builtin_prefetch(&ctx[q]); }
  void prefetchRefine(const uint16_t* ctx, int32_t q) const {
    __builtin_prefetch(&ctx[q]);
    __builtin_prefetch(&values[q]);
  }
  bool significance(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool sign(int32_t q, int plane, int slot) {
    const bool negative = dec.decodeBit(model, slot);
    values[q] = negative ? -(int32_t(1) << plane) : int32_t(1) << plane;
    return negative;
  }
  bool descendants(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool grandDescendants(const int32_t*, const int32_t*, int, int slot) {
    return dec.decodeBit(model, slot);
  }
  void refine(int32_t q, int plane, int slot) {
    if (dec.decodeBit(model, slot)) {
      const int32_t t = int32_t(1) << plane;
      values[q] = values[q] < 0 ? values[q] - t : values[q] + t;
    }
  }
};

// descendantTop of every position: the largest floor(log2 |c|) over its descendants, -1 when
// there are none or all are 0. Each detail position hands its own value and that of its
// descendants up to its parent. Children are always visited before their parent: finer levels
// first, and within a level in reverse attachment order, since a parent on its own level (odd
// region sizes) lies above or to the left of its children in the same or an earlier band.
// Returns the largest magnitude of the plane.
uint32_t fillDescendantTop(const SubbandLayout& layout, const int32_t* coef, int8_t* descTop) {
  const int32_t width = layout.width;
  std::fill(descTop, descTop + layout.size(), int8_t(-1));
  uint32_t maxMagnitude = 0;
  for (int32_t level = 1; level <= layout.levels; ++level) {
    for (int32_t band = 3; band >= 1; --band) {
      const BandRect r = layout.bandRect(3 * level - 3 + band);
      const ParentMap map = layout.parentMap(r);
      for (int32_t y = r.y1 - 1; y >= r.y0; --y) {
        const int32_t row = y * width, parentRow = map.parentY(y) * width;
        for (int32_t x = r.x1 - 1; x >= r.x0; --x) {
          const uint32_t m = uint32_t(std::abs(coef[row + x]));
          maxMagnitude = std::max(maxMagnitude, m);
          const int8_t top = std::max(descTop[row + x], int8_t(m ? floorLog2(m) : -1));
          int8_t& parentTop = descTop[parentRow + map.parentX(x)];
          if (parentTop < top) parentTop = top;
        }
      }
    }
  }
  const BandRect ll = layout.bandRect(0);
  for (int32_t y = ll.y0; y < ll.y1; ++y) {
    for (int32_t x = ll.x0; x < ll.x1; ++x) {
      maxMagnitude = std::max(maxMagnitude, uint32_t(std::abs(coef[y * width + x])));
    }
  }
  return maxMagnitude;
}

}  // namespace

void encodeTopBitPlane(RangeEncoder& enc, ProbabilityModel& model, int topBitPlane) {
  // Exponential-Golomb code of order 0 of T: i zeros, a one, then the i low bits of T + 1.
  const uint32_t m = uint32_t(topBitPlane) + 1;
  const int i = floorLog2(m);
  for (int k = 0; k < i; ++k) enc.encodeBit(model, kSlotTopPrefix + k, 0);
  enc.encodeBit(model, kSlotTopPrefix + i, 1);
  for (int b = i - 1; b >= 0; --b) enc.encodeBit(model, kSlotTopSuffix + b, int(m >> b & 1));
}

int32_t decodeTopBitPlane(RangeDecoder& dec, ProbabilityModel& model) {
  int i = 0;
  while (i < kTopPrefixBits && !dec.decodeBit(model, kSlotTopPrefix + i)) ++i;
  int32_t s = 0;
  for (int b = i - 1; b >= 0; --b) s = s << 1 | dec.decodeBit(model, kSlotTopSuffix + b);
  return (int32_t(1) << i) - 1 + s;
}

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const SubbandLayout& layout) {
  std::vector<int8_t> descTop(size_t(layout.size()));
  const uint32_t maxMagnitude = fillDescendantTop(layout, coefficients, descTop.data());
  const int top = maxMagnitude ? floorLog2(maxMagnitude) : 0;
  encodeTopBitPlane(enc, model, top);
  EncoderSide side{enc, model, coefficients, descTop.data()};
  codePasses(side, layout, top);
}

void decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model, const SubbandLayout& layout,
                        int32_t* values) {
  const int32_t top = decodeTopBitPlane(dec, model);
  if (top > kMaxTopBitPlane) throw std::runtime_error(kErrBadTopBitPlane);
  DecoderSide side{dec, model, values};
  codePasses(side, layout, top);
}

std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const SubbandLayout& layout) {
  std::vector<int32_t> values(size_t(layout.size()), 0);
  decodeCoefficients(dec, model, layout, values.data());
  return values;
}

}  // namespace wup
