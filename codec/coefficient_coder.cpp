#include "codec/coefficient_coder.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace wup {

namespace {

// Significance state of a position: kInsignificant, or significant with its sign. The sign
// class of a significant neighbour is state - 1 (0 negative, 1 positive).
constexpr uint8_t kInsignificant = 0;
constexpr uint8_t kNegative = 1;
constexpr uint8_t kPositive = 2;
constexpr int kNoSignClass = 2;

// LIS entries pack the position and the set kind: position << 1 | kind.
constexpr uint32_t kKindD = 0;  // all descendants
constexpr uint32_t kKindL = 1;  // descendants except the children

int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

// The bit-plane passes, shared by both directions. Side supplies the bits: the encoder
// computes and writes them, the decoder reads them and rebuilds the values.
template <class Side>
void codePasses(Side& side, const SubbandLayout& layout, int topBitPlane) {
  const int32_t width = layout.width, height = layout.height, n = layout.size();
  const uint8_t* band = layout.band.data();
  const int32_t* parent = layout.parent.data();
  const int32_t* childStart = layout.childStart.data();
  const int32_t* childList = layout.childList.data();

  std::vector<uint8_t> state(n, kInsignificant);
  std::vector<int32_t> lip(layout.roots);
  std::vector<uint32_t> lis;
  std::vector<int32_t> lsp;
  lis.reserve(layout.roots.size() * 2);
  for (int32_t r : layout.roots) lis.push_back(uint32_t(r) << 1 | kKindD);
  size_t refineCount = 0;

  // Tests position q at the pass of bit plane `plane`; returns true when it became significant.
  auto testPosition = [&](int32_t q, int plane) {
    const int32_t y = q / width, x = q - y * width;
    const uint8_t left = x > 0 ? state[q - 1] : kInsignificant;
    const uint8_t right = x < width - 1 ? state[q + 1] : kInsignificant;
    const uint8_t up = y > 0 ? state[q - width] : kInsignificant;
    const uint8_t down = y < height - 1 ? state[q + width] : kInsignificant;
    const int k = (left != 0) + (right != 0) + (up != 0) + (down != 0);
    const int f = parent[q] >= 0 && state[parent[q]] != kInsignificant;
    const int b = band[q];
    if (!side.significance(q, plane, kSlotSignificance + 8 * k + 2 * b + f)) return false;
    const int h = left ? left - 1 : (right ? right - 1 : kNoSignClass);
    const int v = up ? up - 1 : (down ? down - 1 : kNoSignClass);
    const bool negative = side.sign(q, plane, kSlotSign + 9 * b + 3 * h + v);
    state[q] = negative ? kNegative : kPositive;
    lsp.push_back(q);
    return true;
  };

  for (int plane = topBitPlane; plane >= 0; --plane) {
    // List pass; positions that became significant leave the list.
    size_t kept = 0;
    for (size_t i = 0; i < lip.size(); ++i) {
      const int32_t q = lip[i];
      if (!testPosition(q, plane)) lip[kept++] = q;
    }
    lip.resize(kept);

    // Set pass. Entries appended here are visited in this pass too; removed entries are
    // dropped by compaction, which keeps the order of the rest.
    kept = 0;
    for (size_t j = 0; j < lis.size(); ++j) {
      const uint32_t entry = lis[j];
      const int32_t p = int32_t(entry >> 1);
      const int32_t c0 = childStart[p], c1 = childStart[p + 1];
      if ((entry & 1) == kKindD) {
        if (!side.descendants(p, plane, kSlotDescendants + band[p])) {
          lis[kept++] = entry;
          continue;
        }
        bool grandchildren = false;
        for (int32_t i = c0; i < c1; ++i) {
          const int32_t c = childList[i];
          if (!testPosition(c, plane)) lip.push_back(c);
          grandchildren |= childStart[c + 1] > childStart[c];
        }
        if (grandchildren) lis.push_back(uint32_t(p) << 1 | kKindL);
      } else {
        if (!side.grandDescendants(p, childList + c0, childList + c1, plane,
                                   kSlotGrandDescendants + band[p])) {
          lis[kept++] = entry;
          continue;
        }
        for (int32_t i = c0; i < c1; ++i) lis.push_back(uint32_t(childList[i]) << 1 | kKindD);
      }
    }
    lis.resize(kept);

    // Refinement of positions found significant in earlier passes.
    for (size_t i = 0; i < refineCount; ++i) {
      const int32_t q = lsp[i];
      side.refine(q, plane, kSlotRefinement + 4 * band[q] + (plane & 3));
    }
    refineCount = lsp.size();
  }
}

struct EncoderSide {
  RangeEncoder& enc;
  ProbabilityModel& model;
  const int32_t* coef;
  const int8_t* topBit;         // floor(log2 |c|), -1 for 0
  const int8_t* descendantTop;  // largest topBit below a position, -1 if none

  int put(int slot, int bit) {
    enc.encodeBit(model, slot, bit);
    return bit;
  }
  bool significance(int32_t q, int plane, int slot) { return put(slot, topBit[q] >= plane); }
  bool sign(int32_t q, int, int slot) { return put(slot, coef[q] < 0); }
  bool descendants(int32_t p, int plane, int slot) {
    return put(slot, descendantTop[p] >= plane);
  }
  bool grandDescendants(int32_t, const int32_t* c, const int32_t* end, int plane, int slot) {
    int bit = 0;
    for (; c != end && !bit; ++c) bit = descendantTop[*c] >= plane;
    return put(slot, bit);
  }
  void refine(int32_t q, int plane, int slot) {
    put(slot, int(uint32_t(std::abs(coef[q])) >> plane & 1));
  }
};

struct DecoderSide {
  RangeDecoder& dec;
  ProbabilityModel& model;
  int32_t* values;

  bool significance(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool sign(int32_t q, int plane, int slot) {
    const bool negative = dec.decodeBit(model, slot);
    values[q] = negative ? -(int32_t(1) << plane) : int32_t(1) << plane;
    return negative;
  }
  bool descendants(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool grandDescendants(int32_t, const int32_t*, const int32_t*, int, int slot) {
    return dec.decodeBit(model, slot);
  }
  void refine(int32_t q, int plane, int slot) {
    if (dec.decodeBit(model, slot)) {
      const int32_t t = int32_t(1) << plane;
      values[q] = values[q] < 0 ? values[q] - t : values[q] + t;
    }
  }
};

// descendantTop of p from its children, children first; returns max(topBit, descendantTop)
// over p's whole subtree below p.
int8_t fillDescendantTop(const SubbandLayout& layout, const int8_t* topBit, int8_t* descTop,
                         int32_t p) {
  int8_t best = -1;
  for (int32_t i = layout.childStart[p]; i < layout.childStart[p + 1]; ++i) {
    const int32_t c = layout.childList[i];
    const int8_t below = fillDescendantTop(layout, topBit, descTop, c);
    best = std::max(best, std::max(topBit[c], below));
  }
  descTop[p] = best;
  return best;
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
  const int32_t n = layout.size();
  std::vector<int8_t> topBit(n), descTop(n);
  uint32_t maxMagnitude = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t m = uint32_t(std::abs(coefficients[i]));
    topBit[i] = int8_t(m ? floorLog2(m) : -1);
    maxMagnitude = std::max(maxMagnitude, m);
  }
  for (int32_t r : layout.roots) fillDescendantTop(layout, topBit.data(), descTop.data(), r);

  const int top = maxMagnitude ? floorLog2(maxMagnitude) : 0;
  encodeTopBitPlane(enc, model, top);
  EncoderSide side{enc, model, coefficients, topBit.data(), descTop.data()};
  codePasses(side, layout, top);
}

int32_t checkedTopBitPlane(RangeDecoder& dec, ProbabilityModel& model) {
  const int32_t top = decodeTopBitPlane(dec, model);
  if (top > kMaxTopBitPlane) throw std::runtime_error(kErrBadTopBitPlane);
  return top;
}

std::vector<int32_t> decodeCoefficientPasses(RangeDecoder& dec, ProbabilityModel& model,
                                             const SubbandLayout& layout, int32_t topBitPlane) {
  std::vector<int32_t> values(layout.size(), 0);
  DecoderSide side{dec, model, values.data()};
  codePasses(side, layout, topBitPlane);
  return values;
}

std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const SubbandLayout& layout) {
  const int32_t top = checkedTopBitPlane(dec, model);
  return decodeCoefficientPasses(dec, model, layout, top);
}

}  // namespace wup
