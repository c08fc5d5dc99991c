/*
 * Implements the codec step by step on simple arrays, from the tree of subband positions up to
 * complete images. Encoding pads the image, converts it to planes, then transforms, quantises and
 * codes them one after another through a single range coder and probability model; decoding runs
 * the same chain backwards and ends with smoothing and cropping. Since the model adapts as it
 * goes, both directions must code the same flags, planes and bits in the same order. One pass
 * routine serves both directions, with a small side object that either writes or reads the bits.
 */
#include "reference/plain_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

#include "codec/coefficient_coder.h"
#include "codec/format.h"
#include "codec/image_codec.h"
#include "codec/plane_codec.h"
#include "codec/stream_header.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup::plain {

// ---- Subband layout ----

namespace {

// Visits every detail position with its band, level and parent position (or -1 when the
// parent formula leads outside the plane), finest level first, bands 1, 2, 3, row by row.
template <class Visit>
void forEachDetail(int32_t width, int32_t height, int32_t levels, Visit&& visit) {
  // Indexed from 0 (the full plane) to levels, so the arrays hold at most 7 levels.
  int32_t ws[8], hs[8];
  ws[0] = width;
  hs[0] = height;
  for (int32_t k = 1; k <= levels; ++k) {
    ws[k] = lowPassSize(ws[k - 1]);
    hs[k] = lowPassSize(hs[k - 1]);
  }
  const int32_t L = levels;
  const int64_t n = int64_t(width) * height;
  for (int32_t k = 1; k <= L; ++k) {
    const int32_t wk = ws[k], hk = hs[k], wPrev = ws[k - 1], hPrev = hs[k - 1];
    for (int band = 1; band <= 3; ++band) {
      // Band rectangles at level k lie inside the previous low-pass area. With wPrev = hPrev = 64
      // and wk = hk = 32, band 1 is x 32..63, y 0..31; band 2 is x 0..31, y 32..63; band 3 is
      // 32..63 both ways.
      const int32_t y0 = band == 1 ? 0 : hk, y1 = band == 1 ? hk : hPrev;
      const int32_t x0 = band == 2 ? 0 : wk, x1 = band == 2 ? wk : wPrev;
      for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
          int32_t px, py;
          if (k == L) {
            // At the coarsest level the parent is the LL position at the same offset within its
            // band, so one LL position can have a child in each of the three bands.
            px = band == 2 ? x : x - ws[L];
            py = band == 1 ? y : y - hs[L];
          } else {
            // Elsewhere the parent is in the same band one level coarser, at half the offset. With
            // ws = 64, 32, 16 and band 1 at level 1, x = 37, y = 5 gives px = 5 / 2 + 16 = 18 and
            // py = 2.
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

LayoutArrays buildLayoutArrays(int32_t width, int32_t height, int32_t levels) {
  LayoutArrays l;
  l.width = width;
  l.height = height;
  l.levels = levels;
  // Positions are 32-bit throughout, so width * height must fit in int32_t.
  const int32_t n = width * height;
  // These defaults are the final values for LL positions, which forEachDetail does not visit.
  l.parent.assign(n, -1);
  l.band.assign(n, 0);
  l.level.assign(n, 0);

  int32_t wL = width, hL = height;
  for (int32_t k = 0; k < levels; ++k) {
    wL = lowPassSize(wL);
    hL = lowPassSize(hL);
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
    // Counting one slot ahead lets the prefix sum leave the start of p's children in childStart[p]
    // and their end in childStart[p + 1]. Child counts 3, 0, 4 are stored as 0, 3, 0, 4 and become
    // 0, 3, 3, 7; the empty range 3..3 marks a position without children.
    if (parent >= 0) ++l.childStart[size_t(parent) + 1];
  });
  for (int32_t i = 0; i < n; ++i) l.childStart[i + 1] += l.childStart[i];
  l.childList.resize(l.childStart[n]);
  // Write cursors, one per parent, copied so that childStart itself stays intact while the lists
  // are filled.
  std::vector<int32_t> fill(l.childStart.begin(), l.childStart.end() - 1);
  forEachDetail(width, height, levels, [&](int32_t pos, int, int32_t, int32_t parent) {
    if (parent >= 0) l.childList[fill[parent]++] = pos;
  });
  return l;
}

// ---- Coefficient coding ----

namespace {

// Significance state of a position: kInsignificant, or significant with its sign. The sign
// class of a significant neighbour is state - 1 (0 negative, 1 positive).
constexpr uint8_t kInsignificant = 0;
constexpr uint8_t kNegative = 1;
constexpr uint8_t kPositive = 2;
// Third sign class, for no significant neighbour on an axis. With classes 0..2 on both axes, 3 * h
// + v runs from 0 to 8, hence the 9 sign slots per band.
constexpr int kNoSignClass = 2;

// LIS entries pack the position and the set kind: position << 1 | kind.
constexpr uint32_t kKindD = 0;  // all descendants
// The shift leaves 31 bits for the position, enough for any non-negative int32_t.
constexpr uint32_t kKindL = 1;  // descendants except the children

// v must not be 0, for which __builtin_clz is undefined. For v = 45 there are 26 leading zeros,
// giving 5.
int floorLog2(uint32_t v) { return 31 - __builtin_clz(v); }

// The bit-plane passes, shared by both directions. Side supplies the bits: the encoder
// computes and writes them, the decoder reads them and rebuilds the values.
template <class Side>
void codePasses(Side& side, const LayoutArrays& layout, int topBitPlane) {
  // Control flow here depends only on the layout and on the bits that side returns. That keeps
  // encoder and decoder in step, so a decision based on anything known to one side alone would
  // desynchronise them.
  const int32_t width = layout.width, height = layout.height, n = layout.size();
  const uint8_t* band = layout.band.data();
  const int32_t* parent = layout.parent.data();
  const int32_t* childStart = layout.childStart.data();
  const int32_t* childList = layout.childList.data();

  std::vector<uint8_t> state(n, kInsignificant);
  // lip holds single positions still insignificant, lis holds sets of descendants still
  // insignificant, and lsp holds significant positions in the order they were found. The LL
  // positions seed the first two.
  std::vector<int32_t> lip(layout.roots);
  std::vector<uint32_t> lis;
  std::vector<int32_t> lsp;
  lis.reserve(layout.roots.size() * 2);
  for (int32_t r : layout.roots) lis.push_back(uint32_t(r) << 1 | kKindD);
  // Length of the part of lsp found before the current plane.
  size_t refineCount = 0;

  // Tests position q at the pass of bit plane `plane`; returns true when it became significant.
  auto testPosition = [&](int32_t q, int plane) {
    // Neighbour states are read live, including changes made earlier in the same pass, so the scan
    // order is part of the stream format. Neighbours beyond the plane's edge count as
    // insignificant.
    const int32_t y = q / width, x = q - y * width;
    const uint8_t left = x > 0 ? state[q - 1] : kInsignificant;
    const uint8_t right = x < width - 1 ? state[q + 1] : kInsignificant;
    const uint8_t up = y > 0 ? state[q - width] : kInsignificant;
    const uint8_t down = y < height - 1 ? state[q + width] : kInsignificant;
    const int k = (left != 0) + (right != 0) + (up != 0) + (down != 0);
    const int f = parent[q] >= 0 && state[parent[q]] != kInsignificant;
    const int b = band[q];
    // The slot combines the number of significant neighbours (0..4), the band (0..3) and whether
    // the parent is significant. For k = 2, b = 3, f = 1 the offset is 16 + 6 + 1 = 23.
    if (!side.significance(q, plane, kSlotSignificance + 8 * k + 2 * b + f)) return false;
    // The left neighbour takes precedence over the right, and the upper over the lower. With left
    // negative, up insignificant and down positive, h = 0 and v = 1, so band 1 uses sign offset 9
    // + 0 + 1 = 10.
    const int h = left ? left - 1 : (right ? right - 1 : kNoSignClass);
    const int v = up ? up - 1 : (down ? down - 1 : kNoSignClass);
    const bool negative = side.sign(q, plane, kSlotSign + 9 * b + 3 * h + v);
    state[q] = negative ? kNegative : kPositive;
    lsp.push_back(q);
    return true;
  };

  // Plane p stands for magnitude bit 2^p, so the passes go from the most significant bit down to
  // the units.
  for (int plane = topBitPlane; plane >= 0; --plane) {
    // List pass; positions that became significant leave the list.
    size_t kept = 0;
    for (size_t i = 0; i < lip.size(); ++i) {
      const int32_t q = lip[i];
      // Compacts in place: kept never exceeds i, so an entry is read before its place can be
      // overwritten.
      if (!testPosition(q, plane)) lip[kept++] = q;
    }
    lip.resize(kept);

    // Set pass. Entries appended here are visited in this pass too; removed entries are
    // dropped by compaction, which keeps the order of the rest.
    kept = 0;
    // The size is read afresh at each step so that sets appended below are reached in this plane.
    // The entry is copied out because push_back may reallocate the list.
    for (size_t j = 0; j < lis.size(); ++j) {
      const uint32_t entry = lis[j];
      const int32_t p = int32_t(entry >> 1);
      const int32_t c0 = childStart[p], c1 = childStart[p + 1];
      if ((entry & 1) == kKindD) {
        // A 0 means no descendant reaches this plane, and the whole set is settled with one bit.
        // Positions without children also have entries here; the encoder codes 0 for them at each
        // plane because their descendantTop is -1.
        if (!side.descendants(p, plane, kSlotDescendants + band[p])) {
          lis[kept++] = entry;
          continue;
        }
        bool grandchildren = false;
        for (int32_t i = c0; i < c1; ++i) {
          const int32_t c = childList[i];
          // The child has now been tested at this plane. Since the list pass is already over, its
          // next test comes at the next plane.
          if (!testPosition(c, plane)) lip.push_back(c);
          grandchildren |= childStart[c + 1] > childStart[c];
        }
        // What remains of the set is whatever lies below the children. It goes to the end of the
        // list and is tested later in this same pass, as it may hold significant positions at this
        // plane too.
        if (grandchildren) lis.push_back(uint32_t(p) << 1 | kKindL);
      } else {
        if (!side.grandDescendants(p, childList + c0, childList + c1, plane,
                                   kSlotGrandDescendants + band[p])) {
          lis[kept++] = entry;
          continue;
        }
        // Some child has a significant descendant, so the set splits into one descendant set per
        // child. The old entry is dropped by not being kept.
        for (int32_t i = c0; i < c1; ++i) lis.push_back(uint32_t(childList[i]) << 1 | kKindD);
      }
    }
    lis.resize(kept);

    // Refinement of positions found significant in earlier passes.
    for (size_t i = 0; i < refineCount; ++i) {
      // Positions found in the current plane are left out: their significance bit has already told
      // the decoder that this bit is 1.
      const int32_t q = lsp[i];
      // Refinement slots depend on the band and the low two bits of the plane, so planes 5 and 1
      // share one. Band 2 at plane 5 has offset 8 + 1 = 9.
      side.refine(q, plane, kSlotRefinement + 4 * band[q] + (plane & 3));
    }
    // Updated after the loop, so positions found in this plane get their first refinement at the
    // next one.
    refineCount = lsp.size();
  }
}

// Answers codePasses from the known coefficients and writes each answer to the stream. It borrows
// its arrays, which must outlive the passes.
struct EncoderSide {
  RangeEncoder& enc;
  ProbabilityModel& model;
  const int32_t* coef;
  const int8_t* topBit;         // floor(log2 |c|), -1 for 0
  const int8_t* descendantTop;  // largest topBit below a position, -1 if none

  // Returning the coded bit makes the encoder branch on exactly the value the decoder will read.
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
    // One child with a significant descendant is enough to decide the bit, so the search stops
    // there.
    for (; c != end && !bit; ++c) bit = descendantTop[*c] >= plane;
    return put(slot, bit);
  }
  void refine(int32_t q, int plane, int slot) {
    // Extracts one magnitude bit. For |c| = 45 (binary 101101), significance comes at plane 5 and
    // the refinements at planes 4 to 0 are 0, 1, 1, 0, 1.
    put(slot, int(uint32_t(std::abs(coef[q])) >> plane & 1));
  }
};

// Answers codePasses from the stream and builds up the values as bits arrive. values must start as
// zeros, because positions that never become significant are not written.
struct DecoderSide {
  RangeDecoder& dec;
  ProbabilityModel& model;
  int32_t* values;

  bool significance(int32_t, int, int slot) { return dec.decodeBit(model, slot); }
  bool sign(int32_t q, int plane, int slot) {
    const bool negative = dec.decodeBit(model, slot);
    // A new position starts at the magnitude of its top bit: -45 first appears at plane 5 as -32.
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
      // Adds the bit away from zero, keeping the sign. From -32, the set bits at planes 3, 2 and 0
      // lead to -40, -44 and -45.
      values[q] = values[q] < 0 ? values[q] - t : values[q] + t;
    }
  }
};

// descendantTop of p from its children, children first; returns max(topBit, descendantTop)
// over p's whole subtree below p.
int8_t fillDescendantTop(const LayoutArrays& layout, const int8_t* topBit, int8_t* descTop,
                         int32_t p) {
  // Stays -1 when p has no children. The returned value equals descTop[p] and leaves out p's own
  // topBit, which is why the loop combines topBit[c] with the result for c. Children are one level
  // finer than their parent, so the recursion is no deeper than the number of levels plus one.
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

void encodeCoefficients(RangeEncoder& enc, ProbabilityModel& model, const int32_t* coefficients,
                        const LayoutArrays& layout) {
  const int32_t n = layout.size();
  std::vector<int8_t> topBit(n), descTop(n);
  uint32_t maxMagnitude = 0;
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t m = uint32_t(std::abs(coefficients[i]));
    // With -1, a zero coefficient fails the test at every plane, down to plane 0. A magnitude of
    // 45 gives 5.
    topBit[i] = int8_t(m ? floorLog2(m) : -1);
    maxMagnitude = std::max(maxMagnitude, m);
  }
  // Must be complete before codePasses, whose set tests on the encoder side read descTop.
  for (int32_t r : layout.roots) fillDescendantTop(layout, topBit.data(), descTop.data(), r);

  // A plane of zeros is coded with top bit plane 0, so it still gets one pass, made of 0 bits.
  const int top = maxMagnitude ? floorLog2(maxMagnitude) : 0;
  encodeTopBitPlane(enc, model, top);
  EncoderSide side{enc, model, coefficients, topBit.data(), descTop.data()};
  codePasses(side, layout, top);
}

std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const LayoutArrays& layout) {
  const int32_t top = decodeTopBitPlane(dec, model);
  // Checked before the passes, which shift 1 left by the plane number to rebuild values.
  if (top > kMaxDecodedTopBitPlane) throw std::runtime_error(kErrBadTopBitPlane);
  std::vector<int32_t> values(layout.size(), 0);
  DecoderSide side{dec, model, values.data()};
  codePasses(side, layout, top);
  return values;
}

// ---- Post-filter ----

void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels) {
  // Smaller images have no pixel with all eight neighbours. In larger ones the outermost rows and
  // columns are left as they are.
  if (width < 3 || height < 3) return;
  const size_t stride = size_t(width) * channels;
  // Windows are read from this copy; reading from samples would mix filtered results into the
  // windows of later pixels.
  const std::vector<uint8_t> src(samples, samples + stride * height);
  for (int32_t y = 1; y < height - 1; ++y) {
    for (int32_t x = 1; x < width - 1; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        const uint8_t* centre = &src[size_t(y) * stride + size_t(x) * channels + c];
        int lo = 255, hi = 0, sum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            const int v = centre[dy * int64_t(stride) + dx * channels];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            sum += v;
          }
        }
        // Flat windows take the mean, moderately varied ones move a third of the way to it, and
        // those with a range of 30 or more keep their value as an edge. With centre 100, sum 945
        // and range 20, the mean is 105 and the result is (105 + 200) / 3 = 101 in integer
        // division.
        const int mean = sum / 9, range = hi - lo;
        uint8_t& out = samples[size_t(y) * stride + size_t(x) * channels + c];
        if (range < 12) {
          out = uint8_t(mean);
        } else if (range < 30) {
          out = uint8_t((mean + 2 * *centre) / 3);
        }
      }
    }
  }
}


// ---- Plane codec ----

void encodePlane(RangeEncoder& enc, ProbabilityModel& model, float* plane, int32_t width,
                 int32_t height, float step) {
  const int32_t levels = waveletLevels(width, height);
  // Overwrites the caller's samples with transform coefficients, which the loop below quantises.
  plain::forwardDwt2D(plane, width, height, levels);
  const LayoutArrays layout = buildLayoutArrays(width, height, levels);
  const int32_t n = layout.size();
  std::vector<int32_t> q(n);
  for (int32_t i = 0; i < n; ++i) {
    // The step is scaled by the weight of the position's band and level, so the layout is needed
    // here as well as in the coder.
    q[i] = quantise(plane[i], step * subbandWeight(layout.band[i], layout.level[i], levels));
  }
  plain::encodeCoefficients(enc, model, q.data(), layout);
}

std::vector<float> decodePlane(RangeDecoder& dec, ProbabilityModel& model, int32_t width,
                               int32_t height, float step) {
  // The level count is derived from the plane's size and is not read from the stream, so the size
  // must match the encoder's.
  const int32_t levels = waveletLevels(width, height);
  const LayoutArrays layout = buildLayoutArrays(width, height, levels);
  const std::vector<int32_t> q = plain::decodeCoefficients(dec, model, layout);
  const int32_t n = layout.size();
  std::vector<float> x(n);
  for (int32_t i = 0; i < n; ++i) {
    x[i] = dequantise(q[i], step, subbandWeight(layout.band[i], layout.level[i], levels));
  }
  plain::inverseDwt2D(x.data(), width, height, levels);
  return x;
}

// ---- Image codec ----

namespace {

// A measure of exactly this value still halves the chroma; full resolution needs more.
constexpr float kDetailThreshold = 10.0f;

struct Plane {
  std::vector<float> samples;
  int32_t width = 0;
  int32_t height = 0;
};

// The image padded with black to multiples of 64, or the input itself when already aligned.
const Image& padImage(const Image& in, int32_t wp, int32_t hp, Image& storage) {
  // The result refers to either in or storage, so both must stay alive and unchanged while it is
  // used.
  if (wp == in.width && hp == in.height) return in;
  storage.width = wp;
  storage.height = hp;
  storage.channels = in.channels;
  storage.samples.assign(size_t(wp) * hp * in.channels, 0);
  const size_t rowBytes = size_t(in.width) * in.channels;
  for (int32_t y = 0; y < in.height; ++y) {
    // The input goes to the top-left corner; the zeros to its right and below are the padding.
    std::memcpy(&storage.samples[size_t(y) * wp * in.channels], &in.samples[y * rowBytes],
                rowBytes);
  }
  return storage;
}

// Mean of each 2 x 2 block; padded sizes are even, so every block is complete.
Plane halveChroma(const Plane& full);

// Round half away from zero, then clamp to a byte; safe for any float, NaN included.
inline uint8_t toByte(float v) {
  const float r = std::round(v);
  // Written as a negated comparison so that NaN, for which r > 0 is false, also gives 0. Both
  // limits are tested before the cast because converting an out-of-range float to uint8_t is
  // undefined.
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return uint8_t(r);
}

}  // namespace

void rgbToYcc(const uint8_t* rgb, size_t n, float* y, float* cb, float* cr) {
  for (size_t i = 0; i < n; ++i, rgb += 3) {
    const float r = rgb[0], g = rgb[1], b = rgb[2];
    const ColourWeights wy = kColourWeights[0], wb = kColourWeights[1], wr = kColourWeights[2];
    // The grouping of these sums fixes the float rounding. Regrouping them could change the low
    // bits and so break bit-exact comparison.
    y[i] = (r * wy.r + g * wy.g) + b * wy.b - kSampleOffset;
    cb[i] = (r * wb.r - g * wb.g) + b * wb.b;
    cr[i] = (r * wr.r - g * wr.g) - b * wr.b;
  }
}

void halveRows(const float* r0, const float* r1, int32_t halfWidth, float* out) {
  for (int32_t x = 0; x < halfWidth; ++x) {
    // Added one at a time, upper pair first, because the order affects float rounding. Samples 1,
    // 2 over 3, 4 give 10 / 4 = 2.5.
    float s = 0.0f;
    s += r0[2 * x];
    s += r0[2 * x + 1];
    s += r1[2 * x];
    s += r1[2 * x + 1];
    out[x] = s / 4.0f;
  }
}

void greyToBytes(const float* luma, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = toByte(luma[i] + kSampleOffset);
}

void colourToBytes(const float* luma, const float* u, const float* v, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i, out += 3) {
    const float y = luma[i] + kSampleOffset;
    out[0] = toByte(v[i] * kRedFromCr + y);
    // Green subtracts the two chroma terms one after the other; the order matters for the
    // rounding, as in rgbToYcc.
    out[1] = toByte((y - u[i] * kGreenFromCb) - v[i] * kGreenFromCr);
    out[2] = toByte(u[i] * kBlueFromCb + y);
  }
}

// Bilinear upsampling; positions are limited to size - 1.001 at the far edge.
void upsampleChromaRow(const float* half, int32_t cw, int32_t ch, int32_t y, int32_t width,
                       float* out) {
  // The two taps of output position pos in a half line of `size` samples, and the weight of
  // the second.
  auto taps = [](int32_t pos, int32_t size, int32_t& i0, int32_t& i1, float& frac) {
    const float limit = float(size) - 1.001f;
    // Maps output sample centres onto the half-size grid, where a sample sits midway between two
    // output samples. Positions 1 and 2 map to 0.25 and 0.75, on either side of half sample 0;
    // position 0 maps to -0.25 and is clamped to 0.
    float c = (float(pos) - 0.5f) * 0.5f;
    if (c < 0.0f) c = 0.0f;
    if (c > limit) c = limit;
    // For a size of at least 2 the limit keeps i0 at size - 2 or below. With size 32, position 63
    // maps to 31.25, is limited to about 30.999, and blends samples 30 and 31 with frac near
    // 0.999.
    i0 = int32_t(c);
    i1 = i0 + 1 >= size ? size - 1 : i0 + 1;
    frac = c - float(i0);
  };
  int32_t y0, y1;
  float fy;
  taps(y, ch, y0, y1, fy);
  for (int32_t x = 0; x < width; ++x) {
    int32_t x0, x1;
    float fx;
    taps(x, cw, x0, x1, fx);
    // First digit is the x tap, second the y tap. The four weights add up to 1 apart from
    // rounding, so a constant plane keeps its level.
    const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy);
    const float w01 = (1.0f - fx) * fy, w11 = fx * fy;
    const size_t i00 = size_t(y0) * cw + x0, i10 = size_t(y0) * cw + x1;
    const size_t i01 = size_t(y1) * cw + x0, i11 = size_t(y1) * cw + x1;
    // The four products are added in a fixed order, starting with the upper right one, which
    // determines the exact bits of the result.
    float u = w10 * half[i10] + w00 * half[i00];
    u = u + w01 * half[i01];
    out[x] = u + w11 * half[i11];
  }
}

namespace {

Plane halveChroma(const Plane& full) {
  Plane half;
  half.width = chromaSize(full.width, false);
  half.height = chromaSize(full.height, false);
  half.samples.resize(size_t(half.width) * half.height);
  const int32_t w = full.width;
  for (int32_t y = 0; y < half.height; ++y) {
    // Output row y averages input rows 2y and 2y + 1, so the full plane needs an even height.
    const float* r0 = &full.samples[size_t(2 * y) * w];
    halveRows(r0, r0 + w, half.width, &half.samples[size_t(y) * half.width]);
  }
  return half;
}

}  // namespace

// Mean absolute difference to the left and upper neighbours' grey values; colour images
// above the threshold keep full-resolution chroma.
float detailMeasure(const Image& img) {
  const int32_t w = img.width, h = img.height;
  std::vector<float> prevRow(w), row(w);
  auto grey = [&](int32_t x, int32_t y) {
    // Reads three bytes per pixel, so the image must be RGB; encodeImage calls this in its colour
    // branch only.
    const uint8_t* p = &img.samples[(size_t(y) * w + x) * 3];
    return float(int(p[0]) + int(p[1]) + int(p[2])) / 3.0f;
  };
  double sum = 0.0;
  int64_t count = 0;
  for (int32_t x = 0; x < w; ++x) prevRow[x] = grey(x, 0);
  for (int32_t y = 1; y < h; ++y) {
    row[0] = grey(0, y);
    for (int32_t x = 1; x < w; ++x) {
      const float g = grey(x, y);
      row[x] = g;
      // The first row and column serve just as neighbours. Grey 100 with 90 to the left and 104
      // above adds 10 + 4 = 14 for two differences, a mean of 7.
      const float d = std::fabs(g - row[x - 1]) + std::fabs(g - prevRow[x]);
      sum += double(d);
      count += 2;
    }
    // The finished row becomes the previous one without a copy; the old buffer is refilled on the
    // next turn.
    std::swap(row, prevRow);
  }
  // An image one pixel wide or high has no counted differences, and the test avoids dividing by
  // zero.
  return count == 0 ? 0.0f : float(sum / double(count));
}

ByteBuffer encodeImage(const Image& image, int32_t quality) {
  checkEncodable(image);

  const int32_t wp = paddedSize(image.width), hp = paddedSize(image.height);
  Image padStorage;
  const Image& img = padImage(image, wp, hp, padStorage);
  const int32_t qc = clampQuality(quality);
  const float step = quantiserStep(qc);
  const size_t n = size_t(wp) * hp;

  std::vector<Plane> planes;
  bool fullChroma = false;
  if (img.channels == 1) {
    Plane g{std::vector<float>(n), wp, hp};
    for (size_t i = 0; i < n; ++i) g.samples[i] = float(img.samples[i]) - kSampleOffset;
    planes.push_back(std::move(g));
  } else {
    // Decided on the padded image, so the flat black padding takes part in the mean.
    fullChroma = plain::detailMeasure(img) > kDetailThreshold;
    Plane y{std::vector<float>(n), wp, hp}, cb{std::vector<float>(n), wp, hp},
        cr{std::vector<float>(n), wp, hp};
    rgbToYcc(img.samples.data(), n, y.samples.data(), cb.samples.data(), cr.samples.data());
    planes.push_back(std::move(y));
    if (fullChroma) {
      planes.push_back(std::move(cb));
      planes.push_back(std::move(cr));
    } else {
      Plane cbHalf = halveChroma(cb);
      // The full-size plane is released before the next one is halved, which lowers peak memory.
      cb = Plane();
      Plane crHalf = halveChroma(cr);
      cr = Plane();
      planes.push_back(std::move(cbHalf));
      planes.push_back(std::move(crHalf));
    }
  }
  // Read from img now, since the next statement may empty the image it refers to.
  const bool colour = img.channels == 3;
  padStorage = Image();  // img may refer to it: not used from here on

  RangeEncoder enc;
  ProbabilityModel model;
  enc.encodeBit(model, kSlotColourFlag, colour);
  // The chroma flag exists only in colour streams, and the decoder reads it under the same
  // condition.
  if (colour) enc.encodeBit(model, kSlotChromaFlag, fullChroma);
  // Luma comes first, then Cb and Cr. The planes share one model, so the statistics learnt from
  // one carry over to the next, and the decoder must follow this order.
  for (Plane& p : planes) {
    plain::encodePlane(enc, model, p.samples.data(), p.width, p.height, step);
    p = Plane();
  }
  // Finishes the coded data, so it must come before output() is copied.
  enc.flush();

  ByteBuffer out;
  out.reserve(kHeaderSize + enc.output().size());
  // The header stores the unpadded size and the clamped quality, from which the decoder derives
  // the padded size and the step.
  writeStreamHeader(out, {uint32_t(image.width), uint32_t(image.height), uint8_t(qc),
                          uint8_t(image.channels)});
  out.insert(out.end(), enc.output().begin(), enc.output().end());
  return out;
}

Image decodeImage(const ByteBuffer& stream) { return decodeImage(stream.data(), stream.size()); }

Image decodeImage(const uint8_t* data, size_t size) {
  const StreamGeometry g = readStreamGeometry(data, size);
  const int32_t width = g.width, height = g.height, wp = g.paddedWidth, hp = g.paddedHeight;
  const float step = g.step;

  RangeDecoder dec(data + kHeaderSize, size - kHeaderSize);
  ProbabilityModel model;
  const bool colour = dec.decodeBit(model, kSlotColourFlag);
  // Short-circuit evaluation leaves the chroma flag unread for grey streams, which do not contain
  // one.
  const bool fullChroma = colour && dec.decodeBit(model, kSlotChromaFlag);
  const int32_t channels = colour ? 3 : 1;
  const size_t n = size_t(wp) * hp;

  Image work;
  work.width = wp;
  work.height = hp;
  work.channels = channels;
  std::vector<float> first = plain::decodePlane(dec, model, wp, hp, step);
  if (!colour) {
    work.samples.resize(n);
    greyToBytes(first.data(), work.samples.data(), n);
  } else {
    const int32_t cw = chromaSize(wp, fullChroma), ch = chromaSize(hp, fullChroma);
    std::vector<float> cb = plain::decodePlane(dec, model, cw, ch, step);
    std::vector<float> cr = plain::decodePlane(dec, model, cw, ch, step);
    work.samples.resize(n * 3);
    if (fullChroma) {
      colourToBytes(first.data(), cb.data(), cr.data(), work.samples.data(), n);
    } else {
      // Chroma is upsampled one row at a time, so full-size chroma planes are not needed in this
      // case.
      std::vector<float> u(wp), v(wp);
      for (int32_t y = 0; y < hp; ++y) {
        upsampleChromaRow(cb.data(), cw, ch, y, wp, u.data());
        upsampleChromaRow(cr.data(), cw, ch, y, wp, v.data());
        const size_t i = size_t(y) * wp;
        colourToBytes(&first[i], u.data(), v.data(), &work.samples[3 * i], size_t(wp));
      }
    }
  }
  first = std::vector<float>();

  // Runs on the padded image before cropping, so pixels next to the padding are filtered with
  // padding samples in their windows. Cropping first would give different results there.
  plain::postFilter(work.samples.data(), wp, hp, channels);
  if (wp == width && hp == height) return work;

  Image result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.samples.resize(size_t(width) * height * channels);
  const size_t rowBytes = size_t(width) * channels;
  for (int32_t y = 0; y < height; ++y) {
    // Keeps the first width pixels of each of the first height rows, which undoes the top-left
    // placement in padImage.
    std::memcpy(&result.samples[y * rowBytes], &work.samples[size_t(y) * wp * channels], rowBytes);
  }
  return result;
}

}  // namespace wup::plain
