#include "codec/wavelet.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "codec/format.h"
#include "codec/lifting_steps.h"
#include "codec/testing.h"

namespace wup {

int32_t waveletLevels(int32_t width, int32_t height) {
  int32_t d = std::min(width, height);
  int32_t levels = 0;
  while (d > 8 && levels < kMaxLevels) {
    d /= 2;
    ++levels;
  }
  return std::max(levels, 1);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Plain 1-D inverse lifting, one line at a time. The subtracting passes are written as
// additions of the negated constant: a - c*x and a + (-c)*x are the same single-precision
// operation.
void inverseLine(float* x, int32_t n, float* s, float* d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  for (int32_t i = 0; i < ns; ++i) s[i] = x[i] / kLiftK;
  for (int32_t i = 0; i < nd; ++i) d[i] = x[ns + i] * kLiftK;
  liftUpdate(s, d, ns, nd, -kLiftDelta);
  liftPredict(d, s, nd, ns, -kLiftGamma);
  liftUpdate(s, d, ns, nd, -kLiftBeta);
  liftPredict(d, s, nd, ns, -kLiftAlpha);
  for (int32_t i = 0; i < ns; ++i) x[2 * i] = s[i];
  for (int32_t i = 0; i < nd; ++i) x[2 * i + 1] = d[i];
}

// ---------------------------------------------------------------------------------------------
// Fast passes. Every sample still sees the plain sequence of single-precision operations:
// the boundary cases are peeled off so that the inner loops have no clamping and vectorise,
// and columns are lifted in blocks of kBlock side by side (one lane per column).

// The kernels are inlined into one entry point per instruction set (see the end of this
// section), so that each entry point compiles all of them for its own vector width.
#define WUP_KERNEL inline __attribute__((always_inline))

// x / K as a product with 1/K in double precision: rounded to float, that product is the
// single-precision quotient for every float x (checked for all 2^32 of them; the quotient is
// never within the double's error of a float rounding boundary), and a multiplication costs a
// fraction of a division.
constexpr double kOneOverK = 1.0 / double(kLiftK);
WUP_KERNEL float overK(float x) {
  return float(double(x) * kOneOverK);
}

// d[i] += c * (s[i + 1] + s[i]) for one row, boundaries peeled.
WUP_KERNEL void predictRow(float* __restrict d, const float* __restrict s, int32_t nd, int32_t ns,
                           float c) {
  const int32_t inner = std::min(nd, ns - 1);  // i + 1 < ns
  for (int32_t i = 0; i < inner; ++i) d[i] = d[i] + c * (s[i + 1] + s[i]);
  for (int32_t i = inner; i < nd; ++i) d[i] = d[i] + c * (s[ns - 1] + s[i]);
}

// s[i] += c * (d[i] + d[i - 1]) for one row, boundaries peeled.
WUP_KERNEL void updateRow(float* __restrict s, const float* __restrict d, int32_t ns, int32_t nd,
                          float c) {
  s[0] = s[0] + c * (d[0] + d[0]);
  const int32_t inner = std::min(ns, nd);  // i < nd
  for (int32_t i = 1; i < inner; ++i) s[i] = s[i] + c * (d[i] + d[i - 1]);
  for (int32_t i = std::max(inner, 1); i < ns; ++i) s[i] = s[i] + c * (d[nd - 1] + d[i - 1]);
}

// Four floats as one vector of the compiler's: every instruction set has them.
using F4 = float __attribute__((vector_size(16)));
// Lanes i, j, k, l of a and b side by side (0 .. 3 from a, 4 .. 7 from b).
#if defined(__clang__) || __GNUC__ >= 12
#define WUP_SHUFFLE4(a, b, i, j, k, l) __builtin_shufflevector(a, b, i, j, k, l)
#else  // older g++ knows only its own spelling
using I4 = int32_t __attribute__((vector_size(16)));
#define WUP_SHUFFLE4(a, b, i, j, k, l) __builtin_shuffle(a, b, I4{i, j, k, l})
#endif
WUP_KERNEL void load4(F4& v, const float* p) { std::memcpy(&v, p, sizeof v); }
WUP_KERNEL void store4(float* p, const F4& v) { std::memcpy(p, &v, sizeof v); }

// a[0], b[0], .. a[3], b[3] to out. Vectors of four, so that the interleaving stays within 128
// bits: the compiler's own vectorisation of such loops shuffles across the halves of 256-bit
// vectors, which takes several operations on some processors.
WUP_KERNEL void interleave4(float* out, const F4& a, const F4& b) {
  const F4 lo = WUP_SHUFFLE4(a, b, 0, 4, 1, 5);
  const F4 hi = WUP_SHUFFLE4(a, b, 2, 6, 3, 7);
  store4(out, lo);
  store4(out + 4, hi);
}

// Every other sample of p[0 .. 8) from p[kFirst] on: with kFirst 0 and 1, the inverse of
// interleave4.
template <int kFirst>
WUP_KERNEL void everyOther4(F4& v, const float* p) {
  F4 a, b;
  load4(a, p);
  load4(b, p + 4);
  v = WUP_SHUFFLE4(a, b, kFirst, kFirst + 2, kFirst + 4, kFirst + 6);
}

// The first and last passes of a row take in the split, the scaling or the merge, so that a row
// is walked five times instead of seven.
WUP_KERNEL void forwardRow(float* __restrict x, int32_t n, float* __restrict s,
                           float* __restrict d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  // Split, and predict 1 with the odd samples' even neighbours.
  const int32_t inner = std::min(nd, ns - 1);  // i + 1 < ns
  int32_t i = 0;
  for (; i + 5 <= inner; i += 4) {  // reads up to x[2 i + 9], the odd sample of i + 4
    F4 even, odd, nextEven;
    everyOther4<0>(even, x + 2 * i);
    everyOther4<1>(odd, x + 2 * i);
    everyOther4<0>(nextEven, x + 2 * i + 2);
    store4(s + i, even);
    store4(d + i, odd + kLiftAlpha * (nextEven + even));
  }
  for (; i < inner; ++i) {
    s[i] = x[2 * i];
    d[i] = x[2 * i + 1] + kLiftAlpha * (x[2 * i + 2] + x[2 * i]);
  }
  for (i = inner; i < nd; ++i) {
    s[i] = x[2 * i];
    d[i] = x[2 * i + 1] + kLiftAlpha * (x[2 * ns - 2] + x[2 * i]);
  }
  if (ns > nd) s[nd] = x[2 * nd];
  updateRow(s, d, ns, nd, kLiftBeta);
  predictRow(d, s, nd, ns, kLiftGamma);
  // Update 2, scaled into the low half.
  x[0] = (s[0] + kLiftDelta * (d[0] + d[0])) * kLiftK;
  const int32_t both = std::min(ns, nd);  // i < nd
  for (int32_t i = 1; i < both; ++i) x[i] = (s[i] + kLiftDelta * (d[i] + d[i - 1])) * kLiftK;
  for (int32_t i = std::max(both, 1); i < ns; ++i) {
    x[i] = (s[i] + kLiftDelta * (d[nd - 1] + d[i - 1])) * kLiftK;
  }
  for (int32_t i = 0; i < nd; ++i) x[ns + i] = overK(d[i]);
}

// The inverse of one row of n samples, read from `in` and written to `out` (which may be `in`:
// the row is read whole before it is written); s and d hold its halves meanwhile. With kInHalves
// the row is already in s and d (its low half in s, its high half in d) and `in` is not read.
template <bool kInHalves>
WUP_KERNEL void inverseRowVia(const float* in, float* out, int32_t n, float* __restrict s,
                              float* __restrict d) {
  const int32_t ns = (n + 1) / 2, nd = n - ns;
  const float* xs = kInHalves ? s : in;
  const float* xd = kInHalves ? d : in + ns;
  for (int32_t i = 0; i < nd; ++i) d[i] = xd[i] * kLiftK;
  // Scale the low half, and update 2.
  s[0] = overK(xs[0]) + -kLiftDelta * (d[0] + d[0]);
  const int32_t both = std::min(ns, nd);  // i < nd
  for (int32_t i = 1; i < both; ++i) s[i] = overK(xs[i]) + -kLiftDelta * (d[i] + d[i - 1]);
  for (int32_t i = std::max(both, 1); i < ns; ++i) {
    s[i] = overK(xs[i]) + -kLiftDelta * (d[nd - 1] + d[i - 1]);
  }
  predictRow(d, s, nd, ns, -kLiftGamma);
  updateRow(s, d, ns, nd, -kLiftBeta);
  // Predict 1, and merge.
  const int32_t inner = std::min(nd, ns - 1);  // i + 1 < ns
  int32_t i = 0;
  for (; i + 4 <= inner; i += 4) {
    F4 si, sn, di;
    load4(si, s + i);
    load4(sn, s + i + 1);
    load4(di, d + i);
    interleave4(out + 2 * i, si, di + -kLiftAlpha * (sn + si));
  }
  for (; i < inner; ++i) {
    out[2 * i] = s[i];
    out[2 * i + 1] = d[i] + -kLiftAlpha * (s[i + 1] + s[i]);
  }
  for (int32_t i = inner; i < nd; ++i) {
    out[2 * i] = s[i];
    out[2 * i + 1] = d[i] + -kLiftAlpha * (s[ns - 1] + s[i]);
  }
  if (ns > nd) out[2 * nd] = s[nd];
}

WUP_KERNEL void inverseRow(float* x, int32_t n, float* s, float* d) {
  inverseRowVia<false>(x, x, n, s, d);
}

// Columns are lifted kBlock at a time, one lane per column. 32 floats are two 64-byte cache
// lines of each plane row: a column pass walks down every row of the region once per block, and
// wider blocks mean fewer of those walks (each touches a page per row, which costs address
// translations).
constexpr int32_t kBlock = 32;
using Lane = float[kBlock];

// Lane kernels: out = a + c * (b + e) for every lane, optionally then scaled; n lanes, a block's
// unless given (the row-by-row levels below run them over stretches of whole rows). The lane
// loops store what later steps load at the same vector width: a copy compiled as memcpy moves
// 16 bytes at a time, and wider loads of such stores wait for them to reach the cache.
WUP_KERNEL void liftLanes(float* __restrict out, const float* __restrict a,
                          const float* __restrict b, const float* __restrict e, float c,
                          int32_t n = kBlock) {
  for (int32_t l = 0; l < n; ++l) out[l] = a[l] + c * (b[l] + e[l]);
}

WUP_KERNEL void liftLanesInPlace(float* __restrict a, const float* __restrict b,
                                 const float* __restrict e, float c, int32_t n = kBlock) {
  for (int32_t l = 0; l < n; ++l) a[l] = a[l] + c * (b[l] + e[l]);
}

WUP_KERNEL void liftLanesTimesK(float* __restrict out, const float* __restrict a,
                                const float* __restrict b, const float* __restrict e, float c,
                                int32_t n = kBlock) {
  for (int32_t l = 0; l < n; ++l) out[l] = (a[l] + c * (b[l] + e[l])) * kLiftK;
}

WUP_KERNEL void timesK(float* __restrict out, const float* __restrict a, int32_t n = kBlock) {
  for (int32_t l = 0; l < n; ++l) out[l] = a[l] * kLiftK;
}

WUP_KERNEL void overK(float* __restrict out, const float* __restrict a, int32_t n = kBlock) {
  for (int32_t l = 0; l < n; ++l) out[l] = overK(a[l]);
}

struct Scratch {
  // Lanes beyond a partial block's width are computed and never stored; the buffers start
  // value-initialised (zero) so that those lanes only ever hold finite values.
  explicit Scratch(int32_t n) : Scratch(n, n, true) {}
  // For rows of up to rowLength samples and blocks of columns up to columnHeight rows, a partial
  // block among them or not: a part of a level takes only what it lifts (clearing a block's
  // worth of lanes for each band of rows cost more than lifting the band).
  Scratch(int32_t rowLength, int32_t columnHeight, bool partialBlock)
      : s((rowLength + 1) / 2),
        d(rowLength / 2 + 1),
        lanes(columnHeight > 0 ? size_t(columnHeight) + 1 : 0),
        block(partialBlock ? size_t(columnHeight) : 0) {}
  std::vector<float> s, d;  // halves of one row
  std::vector<Lane> lanes;  // a block of columns: ns low-pass rows, then nd high-pass rows
  std::vector<Lane> block;  // a partial block, padded to kBlock lanes
};

// A block's rows lie a plane row apart, each on a page of its own in a wide plane, where the
// processor's own prefetching does not follow; rows are fetched this far ahead of their use.
constexpr int32_t kRowsAhead = 8;
WUP_KERNEL void prefetchLanes(const float* lanes) {
  static_assert(kBlock * sizeof(float) == 128, "two cache lines per block row");
  __builtin_prefetch(lanes);
  __builtin_prefetch(lanes + kBlock / 2);
}

// The vertical lifting of a region, in one walk down its rows: at step j each lifting runs a row
// or two behind the one before, so that every row it reads is final for its stage and no row it
// overwrites is still wanted by an earlier stage; only the few rows around the front are touched
// at a time. The clamped neighbours are those of the plain lifting. One schedule per direction
// serves both ways the transform works: blocks of kBlock columns of a region in place (the
// coarser levels), and whole rows as they come in or go out (the finest level); `Rows` says
// where a step's rows are, and a step works on columns [c, c + n) of them.
//
// Rows of the forward schedule: in(y), row y of the region, already lifted horizontally; s(i)
// and d(i), the low- and high-pass rows being made; low(k) and high(k), where finished low- and
// high-pass rows k go (high(k) null: the row stays in d(k), for the caller to take later).
//
// Forward, at step j: predict 1 and update 1 at index i = j - 1, then predict 2 and update 2 at
// index k = j - 2. Inside the region (every neighbour unclamped) one loop does all four per
// column, in registers; the rows at its edges go lifting by lifting.
WUP_KERNEL void forwardLifts(const float* __restrict even, const float* __restrict odd,
                             const float* __restrict nextEven, float* __restrict di,
                             float* __restrict si, float* __restrict dk,
                             const float* __restrict sk, const float* __restrict dkBefore,
                             float* __restrict low, float* __restrict high, int32_t n) {
  for (int32_t l = 0; l < n; ++l) {
    const float e = even[l];
    const float dNew = odd[l] + kLiftAlpha * (nextEven[l] + e);
    const float dOld = dk[l];  // predict 1's value of d(k), which update 1 reads
    const float sNew = e + kLiftBeta * (dNew + dOld);
    const float dFinal = dOld + kLiftGamma * (sNew + sk[l]);
    di[l] = dNew;
    si[l] = sNew;
    dk[l] = dFinal;
    low[l] = (sk[l] + kLiftDelta * (dFinal + dkBefore[l])) * kLiftK;
    if (high != nullptr) high[l] = overK(dFinal);
  }
}

template <class Rows>
WUP_KERNEL void forwardStep(const Rows& r, int32_t j, int32_t ns, int32_t nd, int32_t c,
                            int32_t n) {
  const int32_t i = j - 1, k = j - 2;
  const auto at = [c](auto* row) { return row == nullptr ? row : row + c; };
  if (k >= 1 && i + 1 < ns && i < nd) {
    forwardLifts(at(r.in(2 * i)), at(r.in(2 * i + 1)), at(r.in(2 * i + 2)), at(r.d(i)),
                 at(r.s(i)), at(r.d(k)), at(r.s(k)), at(r.d(k - 1)), at(r.low(k)),
                 at(r.high(k)), n);
    return;
  }
  if (i < nd) {
    liftLanes(at(r.d(i)), at(r.in(2 * i + 1)), at(r.in(2 * std::min(i + 1, ns - 1))),
              at(r.in(2 * i)), kLiftAlpha, n);
  }
  if (i < ns) {
    liftLanes(at(r.s(i)), at(r.in(2 * i)), at(r.d(std::min(i, nd - 1))),
              at(r.d(std::max(i - 1, 0))), kLiftBeta, n);
  }
  if (k < 0) return;
  if (k < nd) liftLanesInPlace(at(r.d(k)), at(r.s(std::min(k + 1, ns - 1))), at(r.s(k)), kLiftGamma, n);
  liftLanesTimesK(at(r.low(k)), at(r.s(k)), at(r.d(std::min(k, nd - 1))),
                  at(r.d(std::max(k - 1, 0))), kLiftDelta, n);
  if (k < nd && r.high(k) != nullptr) overK(at(r.high(k)), at(r.d(k)), n);
}

// Rows of the inverse schedule: lowIn(j) and highIn(j), low- and high-pass row j of the region;
// s(i) and d(i), the rows being undone (Rows::kLowInS: the low-pass rows are already in s,
// divided by K, and lowIn(j) is s(j)); odd(k), where the finished odd row 2k + 1 goes; even(k),
// where the even row 2k is copied (null: it stays in s(k)).
//
// Inverse, at step j: high-pass row j comes in, then update 2 at index j, predict 2 and update 1
// at index i = j - 1, predict 1 at index k = j - 2, and rows 2k and 2k + 1 go out.
template <bool kLowInS>
WUP_KERNEL void inverseLifts(const float* lowIn, const float* __restrict highIn,
                             float* __restrict dj, float* sj, float* __restrict di,
                             float* __restrict si, const float* __restrict dk,
                             const float* __restrict sk, float* __restrict odd, int32_t n) {
  for (int32_t l = 0; l < n; ++l) {
    const float dNew = highIn[l] * kLiftK;
    const float dOld = di[l];  // predict 2's input, which update 2 reads
    const float sNew = (kLowInS ? lowIn[l] : overK(lowIn[l])) + -kLiftDelta * (dNew + dOld);
    const float dMid = dOld + -kLiftGamma * (sNew + si[l]);
    const float sMid = si[l] + -kLiftBeta * (dMid + dk[l]);
    dj[l] = dNew;
    sj[l] = sNew;
    di[l] = dMid;
    si[l] = sMid;
    odd[l] = dk[l] + -kLiftAlpha * (sMid + sk[l]);
  }
}

template <class Rows>
WUP_KERNEL void inverseStep(const Rows& r, int32_t j, int32_t ns, int32_t nd, int32_t c,
                            int32_t n) {
  const int32_t i = j - 1, k = j - 2;
  const auto at = [c](auto* row) { return row == nullptr ? row : row + c; };
  if (k >= 1 && j < nd) {
    inverseLifts<Rows::kLowInS>(at(r.lowIn(j)), at(r.highIn(j)), at(r.d(j)), at(r.s(j)),
                                at(r.d(i)), at(r.s(i)), at(r.d(k)), at(r.s(k)), at(r.odd(k)), n);
  } else {
    if (j < nd) timesK(at(r.d(j)), at(r.highIn(j)), n);
    if (j < ns) {
      float* sj = at(r.s(j));
      const float* x = at(r.lowIn(j));
      const float* __restrict b = at(r.d(std::min(j, nd - 1)));
      const float* __restrict e = at(r.d(std::max(j - 1, 0)));
      for (int32_t l = 0; l < n; ++l) {
        sj[l] = (Rows::kLowInS ? x[l] : overK(x[l])) + -kLiftDelta * (b[l] + e[l]);
      }
    }
    if (i >= 0 && i < nd) {
      liftLanesInPlace(at(r.d(i)), at(r.s(std::min(i + 1, ns - 1))), at(r.s(i)), -kLiftGamma, n);
    }
    if (i >= 0 && i < ns) {
      liftLanesInPlace(at(r.s(i)), at(r.d(std::min(i, nd - 1))), at(r.d(std::max(i - 1, 0))),
                       -kLiftBeta, n);
    }
    if (k >= 0 && k < nd) {
      liftLanes(at(r.odd(k)), at(r.d(k)), at(r.s(std::min(k + 1, ns - 1))), at(r.s(k)),
                -kLiftAlpha, n);
    }
  }
  if (k >= 0 && k < ns && r.even(k) != nullptr) {
    std::memcpy(at(r.even(k)), at(r.s(k)), size_t(n) * sizeof(float));
  }
}

// A block of kBlock columns of a region, lifted in place. Forward: low-pass row k goes back to
// region row k, already read; high-pass rows would land on rows not yet read, so they wait in d
// and go out at the end. Inverse: the output rows overwrite low-pass rows not yet read, so those
// are taken into s first.
struct BlockRows {
  static constexpr bool kLowInS = true;
  float* col;
  int64_t stride;
  int32_t ns;
  Lane* sl;
  Lane* dl;
  float* row(int32_t y) const { return col + y * stride; }
  const float* in(int32_t y) const { return row(y); }
  float* s(int32_t i) const { return sl[i]; }
  float* d(int32_t i) const { return dl[i]; }
  float* low(int32_t k) const { return row(k); }
  float* high(int32_t) const { return nullptr; }
  const float* lowIn(int32_t j) const { return sl[j]; }
  const float* highIn(int32_t j) const { return row(ns + j); }
  float* odd(int32_t k) const { return row(2 * k + 1); }
  float* even(int32_t k) const { return row(2 * k); }
};

WUP_KERNEL void forwardBlock(float* col, int64_t stride, int32_t h, Lane* s, Lane* d) {
  const int32_t ns = (h + 1) / 2, nd = h - ns;
  const BlockRows rows{col, stride, ns, s, d};
  for (int32_t j = 1; j <= ns + 1; ++j) {
    const int32_t i = j - 1;
    prefetchLanes(rows.row(std::min(2 * i + 2 + kRowsAhead, h - 1)));
    prefetchLanes(rows.row(std::min(2 * i + 3 + kRowsAhead, h - 1)));
    forwardStep(rows, j, ns, nd, 0, kBlock);
  }
  for (int32_t i = 0; i < nd; ++i) overK(rows.row(ns + i), d[i]);
}

WUP_KERNEL void inverseBlock(float* col, int64_t stride, int32_t h, Lane* s, Lane* d) {
  const int32_t ns = (h + 1) / 2, nd = h - ns;
  const BlockRows rows{col, stride, ns, s, d};
  for (int32_t i = 0; i < ns; ++i) {
    prefetchLanes(rows.row(std::min(i + kRowsAhead, h - 1)));
    overK(s[i], rows.row(i));
  }
  for (int32_t j = 0; j <= ns + 1; ++j) {
    if (j < nd) prefetchLanes(rows.row(std::min(ns + j + kRowsAhead, h - 1)));
    inverseStep(rows, j, ns, nd, 0, kBlock);
  }
}

template <bool kForward>
WUP_KERNEL void liftBlock(float* col, int64_t stride, int32_t h, Lane* s, Lane* d) {
  if (kForward) {
    forwardBlock(col, stride, h, s, d);
  } else {
    inverseBlock(col, stride, h, s, d);
  }
}

// Full blocks are lifted in the plane; the last, partial one in a padded copy.
template <bool kForward>
WUP_KERNEL void liftColumns(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (h < 2) return;
  Lane* s = sc.lanes.data();
  Lane* d = s + (h + 1) / 2;
  int32_t x0 = 0;
  for (; x0 + kBlock <= w; x0 += kBlock) liftBlock<kForward>(plane + x0, stride, h, s, d);
  const int32_t bw = w - x0;
  if (bw == 0) return;
  Lane* block = sc.block.data();
  const size_t bytes = size_t(bw) * sizeof(float);
  for (int32_t y = 0; y < h; ++y) std::memcpy(block[y], plane + x0 + int64_t(y) * stride, bytes);
  liftBlock<kForward>(block[0], kBlock, h, s, d);
  for (int32_t y = 0; y < h; ++y) std::memcpy(plane + x0 + int64_t(y) * stride, block[y], bytes);
}

WUP_KERNEL void forwardRows(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (w < 2) return;
  for (int32_t y = 0; y < h; ++y) {
    forwardRow(plane + int64_t(y) * stride, w, sc.s.data(), sc.d.data());
  }
}

WUP_KERNEL void inverseRows(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  if (w < 2) return;
  for (int32_t y = 0; y < h; ++y) {
    inverseRow(plane + int64_t(y) * stride, w, sc.s.data(), sc.d.data());
  }
}

// Region sizes of the inverse: entry 0 is the plane, each further entry half of the one before,
// while both sides exceed 1 and at most `levels` levels. Returns the number of entries.
int32_t inverseRegions(int32_t width, int32_t height, int32_t levels, int32_t* ws, int32_t* hs) {
  ws[0] = width;
  hs[0] = height;
  int32_t entries = 1;
  while (ws[entries - 1] > 1 && hs[entries - 1] > 1 && entries - 1 < levels &&
         entries < kMaxLevels + 2) {
    ws[entries] = lowPassSize(ws[entries - 1]);
    hs[entries] = lowPassSize(hs[entries - 1]);
    ++entries;
  }
  return entries;
}

// Lifts `levels` levels, starting from the region w x h at the top left of the plane.
WUP_KERNEL void forwardLevels(float* plane, int32_t stride, int32_t w, int32_t h, int32_t levels,
                              Scratch& sc) {
  for (int32_t k = 0; k < levels; ++k) {
    if (w <= 1 || h <= 1) break;
    forwardRows(plane, stride, w, h, sc);
    liftColumns<true>(plane, stride, w, h, sc);
    w = lowPassSize(w);
    h = lowPassSize(h);
  }
}

// Undoes the levels of entries [finest, entries) of the regions, coarsest first.
WUP_KERNEL void inverseLevels(float* plane, int32_t width, const int32_t* ws, const int32_t* hs,
                              int32_t entries, int32_t finest, Scratch& sc) {
  for (int32_t e = entries - 1; e >= finest; --e) {
    liftColumns<false>(plane, width, ws[e - 1], hs[e - 1], sc);
    inverseRows(plane, width, ws[e - 1], hs[e - 1], sc);
  }
}

// The finest level row by row (InverseRows): the column lifting of inverseBlock over whole rows
// instead of blocks of lanes, with rings of three rows in place of the block's columns, since
// every row is read at most two steps after it is made. Low-pass row j comes in already scaled
// and updated (the plane is only read); the two rows that go out are lifted horizontally into a
// ring of four finished rows, so that a caller can hold on to the last few.

// A lifting step reads rows made at most two steps before; finished rows of the inverse are kept
// one step longer, so that a caller can hold two of them across a step.
constexpr int32_t kRingRows = 3;
constexpr int32_t kFinishedRows = 4;

// The plane rows a step reads are fetched this many steps ahead: each is a new stretch of
// memory, which the processor's prefetching would only pick up part of the way along.
constexpr int32_t kStepsAhead = 2;

// A step's vertical lifting runs over this many columns of all its rows before the next ones,
// so that the rows' pieces stay in the first-level cache from one lifting to the next.
constexpr int32_t kStepColumns = 512;

// Working memory of a row-by-row level: `rings` rows of ringPitch(width) floats (rows start on
// cache lines), then the halves of one row for its horizontal lifting, the high half right
// after the low one (where the inverse writes a row it has lifted vertically).
size_t ringPitch(int32_t width) { return (size_t(width) + 15) & ~size_t(15); }
std::vector<float> rowWork(int32_t width, int32_t rings) {
  return std::vector<float>(ringPitch(width) * size_t(rings) + size_t(width));
}
float* lowHalf(std::vector<float>& work, int32_t width) {
  return work.data() + work.size() - size_t(width);
}
float* highHalf(std::vector<float>& work, int32_t width) {
  return lowHalf(work, width) + (width + 1) / 2;
}

// The finest inverse level row by row (InverseRows): the inverse schedule over whole rows, the
// plane only read; the odd row goes straight to the halves of its horizontal lifting (they lie
// one after the other), and the even row is lifted from its ring row.
struct InverseRingRows {
  static constexpr bool kLowInS = false;
  const InverseRows::Ring& r;
  float* halves;
  const float* lowIn(int32_t j) const { return r.plane + int64_t(j) * r.width; }
  const float* highIn(int32_t j) const { return r.plane + int64_t(r.ns + j) * r.width; }
  float* s(int32_t i) const { return r.s + size_t(i % kRingRows) * r.pitch; }
  float* d(int32_t i) const { return r.d + size_t(i % kRingRows) * r.pitch; }
  float* odd(int32_t) const { return halves; }
  float* even(int32_t) const { return nullptr; }
};

WUP_KERNEL void inverseRingStep(const InverseRows::Ring& r, int32_t j) {
  const int32_t w = r.width, ns = r.ns, nd = r.nd;
  const InverseRingRows rows{r, r.halfS};
  const auto prefetchRow = [w](const float* row) {
    for (int32_t l = 0; l < w; l += 16) __builtin_prefetch(row + l);
  };
  if (j + kStepsAhead < ns) prefetchRow(rows.lowIn(j + kStepsAhead));
  if (j + kStepsAhead < nd) prefetchRow(rows.highIn(j + kStepsAhead));
  const int32_t k = j - 2;
  const int32_t made = 2 * std::max(k, 0);  // the rows this step finishes, when k >= 0
  float* even = r.out + size_t(made % kFinishedRows) * r.pitch;
  float* odd = r.out + size_t((made + 1) % kFinishedRows) * r.pitch;
  for (int32_t c = 0; c < w; c += kStepColumns) {
    inverseStep(rows, j, ns, nd, c, std::min(kStepColumns, w - c));
  }
  if (k >= 0 && k < nd) inverseRowVia<true>(nullptr, odd, w, r.halfS, r.halfD);
  if (k >= 0 && k < ns) inverseRowVia<false>(rows.s(k), even, w, r.halfS, r.halfD);
}

// The finest forward level as the rows come in (forwardDwt2D from rows): the forward schedule
// over whole rows, with rings of three rows for the incoming rows (already lifted horizontally)
// and for the low- and high-pass rows; both halves go to the plane as soon as they are final,
// low-pass row k to row k and high-pass row k to row ns + k.
using ForwardRing = ForwardRows::Ring;

struct ForwardRingRows {
  const ForwardRing& r;
  const float* in(int32_t y) const { return r.x + size_t(y % kRingRows) * r.pitch; }
  float* s(int32_t i) const { return r.s + size_t(i % kRingRows) * r.pitch; }
  float* d(int32_t i) const { return r.d + size_t(i % kRingRows) * r.pitch; }
  float* low(int32_t k) const { return r.plane + int64_t(k) * r.width; }
  float* high(int32_t k) const { return k < r.nd ? low(r.ns + k) : nullptr; }
};

WUP_KERNEL void forwardRingStep(const ForwardRing& r, int32_t j) {
  const ForwardRingRows rows{r};
  for (int32_t c = 0; c < r.width; c += kStepColumns) {
    forwardStep(rows, j, r.ns, r.nd, c, std::min(kStepColumns, r.width - c));
  }
}

// One entry point per instruction set. None of them enables fused multiply-add, and
// -ffp-contract=off keeps the compiler from contracting where a target would allow it, so every
// entry point rounds exactly as the plain lifting does.
void forwardBaseline(float* plane, int32_t stride, int32_t w, int32_t h, int32_t levels,
                     Scratch& sc) {
  forwardLevels(plane, stride, w, h, levels, sc);
}

void forwardRowBaseline(float* x, int32_t n, float* s, float* d) { forwardRow(x, n, s, d); }
void forwardStepBaseline(const ForwardRing& r, int32_t j) { forwardRingStep(r, j); }

void inverseBaseline(float* plane, int32_t width, const int32_t* ws, const int32_t* hs,
                     int32_t entries, int32_t finest, Scratch& sc) {
  inverseLevels(plane, width, ws, hs, entries, finest, sc);
}

void forwardColumnsBaseline(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  liftColumns<true>(plane, stride, w, h, sc);
}
void forwardRowsBaseline(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  forwardRows(plane, stride, w, h, sc);
}

void inverseStepBaseline(const InverseRows::Ring& r, int32_t j) { inverseRingStep(r, j); }
void inverseColumnsBaseline(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  liftColumns<false>(plane, stride, w, h, sc);
}
void inverseRowsBaseline(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc) {
  inverseRows(plane, stride, w, h, sc);
}

#ifdef WUP_SIMD_X86

__attribute__((target("avx2"))) void forwardAvx2(float* plane, int32_t stride, int32_t w,
                                                 int32_t h, int32_t levels, Scratch& sc) {
  forwardLevels(plane, stride, w, h, levels, sc);
}

__attribute__((target("avx2"))) void forwardRowAvx2(float* x, int32_t n, float* s, float* d) {
  forwardRow(x, n, s, d);
}

__attribute__((target("avx2"))) void forwardStepAvx2(const ForwardRing& r, int32_t j) {
  forwardRingStep(r, j);
}

__attribute__((target("avx2"))) void forwardColumnsAvx2(float* plane, int32_t stride, int32_t w,
                                                        int32_t h, Scratch& sc) {
  liftColumns<true>(plane, stride, w, h, sc);
}

__attribute__((target("avx2"))) void forwardRowsAvx2(float* plane, int32_t stride, int32_t w,
                                                     int32_t h, Scratch& sc) {
  forwardRows(plane, stride, w, h, sc);
}

__attribute__((target("avx2"))) void inverseAvx2(float* plane, int32_t width, const int32_t* ws,
                                                 const int32_t* hs, int32_t entries,
                                                 int32_t finest, Scratch& sc) {
  inverseLevels(plane, width, ws, hs, entries, finest, sc);
}

__attribute__((target("avx2"))) void inverseStepAvx2(const InverseRows::Ring& r, int32_t j) {
  inverseRingStep(r, j);
}

__attribute__((target("avx2"))) void inverseColumnsAvx2(float* plane, int32_t stride, int32_t w,
                                                        int32_t h, Scratch& sc) {
  liftColumns<false>(plane, stride, w, h, sc);
}

__attribute__((target("avx2"))) void inverseRowsAvx2(float* plane, int32_t stride, int32_t w,
                                                     int32_t h, Scratch& sc) {
  inverseRows(plane, stride, w, h, sc);
}
#endif

// The transform's entry points of one instruction set.
struct WaveletKernels {
  void (*forward)(float* plane, int32_t stride, int32_t w, int32_t h, int32_t levels,
                  Scratch& sc);
  void (*forwardRow)(float* x, int32_t n, float* s, float* d);
  void (*forwardStep)(const ForwardRing& r, int32_t j);
  // One level's row and column liftings over a part of a region, each direction.
  void (*forwardRows)(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc);
  void (*forwardColumns)(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc);
  void (*inverse)(float* plane, int32_t width, const int32_t* ws, const int32_t* hs,
                  int32_t entries, int32_t finest, Scratch& sc);
  void (*inverseStep)(const InverseRows::Ring& r, int32_t j);
  void (*inverseColumns)(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc);
  void (*inverseRows)(float* plane, int32_t stride, int32_t w, int32_t h, Scratch& sc);
};
constexpr WaveletKernels kBaseline{forwardBaseline,        forwardRowBaseline,
                                   forwardStepBaseline,    forwardRowsBaseline,
                                   forwardColumnsBaseline, inverseBaseline,
                                   inverseStepBaseline,    inverseColumnsBaseline,
                                   inverseRowsBaseline};
#ifdef WUP_SIMD_X86
constexpr WaveletKernels kAvx2{forwardAvx2,        forwardRowAvx2,     forwardStepAvx2,
                               forwardRowsAvx2,    forwardColumnsAvx2, inverseAvx2,
                               inverseStepAvx2,    inverseColumnsAvx2, inverseRowsAvx2};
constexpr const WaveletKernels* kAvx2Kernels = &kAvx2;
#else
constexpr const WaveletKernels* kAvx2Kernels = nullptr;
#endif

const WaveletKernels& waveletKernels(SimdLevel level) {
  return kernelsFor(level, kBaseline, kAvx2Kernels);
}

}  // namespace

void inverseDwt(float* line, int32_t n) {
  if (n < 2) return;
  std::vector<float> s((n + 1) / 2), d(n / 2);
  inverseLine(line, n, s.data(), d.data());
}

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  forwardDwt2D(plane, width, height, levels, bestSimdLevel());
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels) {
  inverseDwt2D(plane, width, height, levels, bestSimdLevel());
}

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel simd) {
  Scratch sc(std::max(width, height));
  waveletKernels(simd).forward(plane, width, width, height, levels, sc);
}

namespace {

// Undoes the levels of region entries [finest, entries); returns the entry count.
int32_t inverseCoarseLevels(float* plane, int32_t width, int32_t height, int32_t levels,
                            int32_t finest, SimdLevel simd) {
  int32_t ws[kMaxLevels + 2], hs[kMaxLevels + 2];
  const int32_t entries = inverseRegions(width, height, levels, ws, hs);
  if (entries <= finest) return entries;
  Scratch sc(std::max(ws[finest - 1], hs[finest - 1]));
  waveletKernels(simd).inverse(plane, width, ws, hs, entries, finest, sc);
  return entries;
}

}  // namespace

void forwardDwt2D(const RowFunction& makeRow, float* plane, int32_t width, int32_t height,
                  int32_t levels, const RowFunction& finishedRow) {
  ForwardRows rows(plane, width, height, levels);
  const auto handOut = [&] {
    int32_t y = 0;
    while (float* row = rows.finished(y)) {
      if (finishedRow) finishedRow(y, row);
    }
  };
  for (int32_t y = 0; y < height; ++y) {
    makeRow(y, rows.row(y));
    handOut();
  }
  rows.finish();
  handOut();
}

ForwardRows::ForwardRows(float* plane, int32_t width, int32_t height, int32_t levels)
    : ForwardRows(plane, width, height, levels, bestSimdLevel()) {}

ForwardRows::ForwardRows(float* plane, int32_t width, int32_t height, int32_t levels,
                         SimdLevel simd)
    : plane_(plane), width_(width), height_(height), levels_(levels), simd_(simd) {
  streamed_ = width >= 2 && height >= 2 && levels >= 1;
  if (!streamed_) return;
  const int32_t ns = (height + 1) / 2, nd = height - ns;
  const size_t pitch = ringPitch(width);
  work_ = rowWork(width, 3 * kRingRows);
  float* w = work_.data();
  ring_ = Ring{plane, width, ns, nd, pitch, w, w + pitch * kRingRows, w + pitch * 2 * kRingRows};
  liftRow_ = waveletKernels(simd).forwardRow;
  step_ = waveletKernels(simd).forwardStep;
}

ForwardRows forwardRowsIn(SimdLevel simd, float* plane, int32_t width, int32_t height,
                          int32_t levels) {
  return ForwardRows(plane, width, height, levels, simd);
}

float* ForwardRows::row(int32_t y) {
  if (y > 0 && streamed_) takeIn(y - 1);
  asked_ = y;
  if (!streamed_) return plane_ + int64_t(y) * width_;
  return work_.data() + size_t(y % kRingRows) * ring_.pitch;
}

// Step j reads incoming rows up to 2j (clamped to the last), and none more than two below: it
// runs once those are in, before the ring takes the row three after the first it reads.
void ForwardRows::takeIn(int32_t y) {
  float* row = work_.data() + size_t(y % kRingRows) * ring_.pitch;
  liftRow_(row, width_, lowHalf(work_, width_), highHalf(work_, width_));
  for (; nextStep_ <= ring_.ns + 1 && std::min(2 * nextStep_, height_ - 1) <= y; ++nextStep_) {
    step_(ring_, nextStep_);
  }
}

float* ForwardRows::finished(int32_t& y) {
  if (!streamed_) {  // every row is final at the end only
    if (!finished_ || nextOut_ >= height_) return nullptr;
    y = nextOut_++;
    return plane_ + int64_t(y) * width_;
  }
  // Step j finishes low-pass row j - 2 and, while there is one, high-pass row j - 2.
  for (;;) {
    const int32_t k = nextOut_ / 2;
    if (k > nextStep_ - 1 - 2 || k >= ring_.ns) return nullptr;
    const bool high = nextOut_ % 2 == 1;
    ++nextOut_;
    if (!high) {
      y = k;
      break;
    }
    if (k < ring_.nd) {
      y = ring_.ns + k;
      break;
    }
  }
  return plane_ + int64_t(y) * width_;
}

void ForwardRows::finish() {
  if (finished_) return;
  finished_ = true;
  if (!streamed_) {
    forwardDwt2D(plane_, width_, height_, levels_, simd_);
    return;
  }
  takeIn(height_ - 1);
  const int32_t ns = ring_.ns;
  Scratch sc(std::max(ns, lowPassSize(width_)));
  waveletKernels(simd_).forward(plane_, width_, lowPassSize(width_), ns, levels_ - 1, sc);
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel simd) {
  inverseCoarseLevels(plane, width, height, levels, 1, simd);
}

void inverseDwt2DKeeping(float* plane, int32_t width, int32_t height, int32_t levels,
                         int32_t kept) {
  inverseCoarseLevels(plane, width, height, levels, std::max(kept, 0) + 1, bestSimdLevel());
}

namespace {

// Parts of a level run side by side: strips of whole blocks of columns, bands of rows. Each
// column and row is lifted as the whole region's lifting lifts it, so the plane is the same for
// every way of running the parts.
constexpr int32_t kStripColumns = 4 * kBlock, kBandRows = 32;

int32_t partsOf(int32_t n, int32_t size) { return (n + size - 1) / size; }

// The forward column lifting of the region w x h (rows `stride` apart) in strips.
void forwardColumnStrips(const WaveletKernels& k, float* plane, int32_t stride, int32_t w,
                         int32_t h, const ParallelParts& parallel) {
  if (h < 2) return;
  parallel(partsOf(w, kStripColumns), [&](int32_t i) {
    const int32_t x0 = i * kStripColumns, n = std::min(kStripColumns, w - x0);
    Scratch sc(0, h, n % kBlock != 0);
    k.forwardColumns(plane + x0, stride, n, h, sc);
  });
}

// The levels from the region w x h on, in parts.
void forwardLevelsInParts(const WaveletKernels& k, float* plane, int32_t stride, int32_t w,
                          int32_t h, int32_t levels, const ParallelParts& parallel) {
  for (int32_t level = 0; level < levels && w > 1 && h > 1; ++level) {
    parallel(partsOf(h, kBandRows), [&](int32_t i) {
      const int32_t y0 = i * kBandRows;
      Scratch sc(w, 0, false);
      k.forwardRows(plane + int64_t(y0) * stride, stride, w, std::min(kBandRows, h - y0), sc);
    });
    forwardColumnStrips(k, plane, stride, w, h, parallel);
    w = lowPassSize(w);
    h = lowPassSize(h);
  }
}

}  // namespace

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels,
                  const ParallelParts& parallel) {
  forwardLevelsInParts(waveletKernels(bestSimdLevel()), plane, width, width, height, levels,
                       parallel);
}

void forwardDwt2D(const RowFunction& makeRow, float* plane, int32_t width, int32_t height,
                  int32_t levels, const ParallelParts& parallel, const RowFunction& finishedRow) {
  const WaveletKernels& k = waveletKernels(bestSimdLevel());
  const bool finest = width > 1 && height > 1 && levels >= 1;
  // Each band makes its rows and lifts each horizontally while it is in the cache.
  parallel(partsOf(height, kBandRows), [&](int32_t i) {
    const RowFunction make = makeRow;  // a part's own copy, with its own working memory
    const int32_t y0 = i * kBandRows, y1 = std::min(height, y0 + kBandRows);
    Scratch sc(finest ? width : 0, 0, false);
    for (int32_t y = y0; y < y1; ++y) {
      float* row = plane + int64_t(y) * width;
      make(y, row);
      if (finest) k.forwardRows(row, width, width, 1, sc);
    }
  });
  if (finest) forwardColumnStrips(k, plane, width, width, height, parallel);
  // The finest level's part of every row is final now; the coarser levels change only the
  // region they start from.
  if (finishedRow) {
    parallel(partsOf(height, kBandRows), [&](int32_t i) {
      const int32_t y0 = i * kBandRows, y1 = std::min(height, y0 + kBandRows);
      for (int32_t y = y0; y < y1; ++y) finishedRow(y, plane + int64_t(y) * width);
    });
  }
  if (finest) {
    forwardLevelsInParts(k, plane, width, lowPassSize(width), lowPassSize(height), levels - 1,
                         parallel);
  }
}

void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels,
                  const ParallelParts& parallel) {
  int32_t ws[kMaxLevels + 2], hs[kMaxLevels + 2];
  const int32_t entries = inverseRegions(width, height, levels, ws, hs);
  const WaveletKernels& k = waveletKernels(bestSimdLevel());
  for (int32_t e = entries - 1; e >= 1; --e) {
    const int32_t w = ws[e - 1], h = hs[e - 1];
    if (h >= 2) {
      parallel(partsOf(w, kStripColumns), [&](int32_t i) {
        const int32_t x0 = i * kStripColumns, n = std::min(kStripColumns, w - x0);
        Scratch sc(0, h, n % kBlock != 0);
        k.inverseColumns(plane + x0, width, n, h, sc);
      });
    }
    if (w >= 2) {
      parallel(partsOf(h, kBandRows), [&](int32_t i) {
        const int32_t y0 = i * kBandRows;
        Scratch sc(w, 0, false);
        k.inverseRows(plane + int64_t(y0) * width, width, w, std::min(kBandRows, h - y0), sc);
      });
    }
  }
}

InverseRows::InverseRows(float* plane, int32_t width, int32_t height, int32_t levels)
    : InverseRows(plane, width, height, levels, bestSimdLevel()) {}

InverseRows::InverseRows(float* plane, int32_t width, int32_t height, int32_t levels,
                         SimdLevel simd)
    : plane_(plane), width_(width) {
  // With a level to undo, the finest region is the whole plane and both sides exceed 1.
  streamed_ = inverseCoarseLevels(plane, width, height, levels, 2, simd) >= 2;
  if (!streamed_) return;
  const int32_t ns = (height + 1) / 2, nd = height - ns;
  const size_t pitch = ringPitch(width);
  work_ = rowWork(width, 2 * kRingRows + kFinishedRows);
  float* w = work_.data();
  ring_ = Ring{plane,
               width,
               ns,
               nd,
               pitch,
               w,
               w + pitch * kRingRows,
               w + pitch * 2 * kRingRows,
               lowHalf(work_, width),
               highHalf(work_, width)};
  step_ = waveletKernels(simd).inverseStep;
}

InverseRows inverseRowsIn(SimdLevel simd, float* plane, int32_t width, int32_t height,
                          int32_t levels) {
  return InverseRows(plane, width, height, levels, simd);
}

const float* InverseRows::row(int32_t y) {
  if (!streamed_) return plane_ + int64_t(y) * width_;
  // Step j finishes rows 2 (j - 2) and 2 (j - 2) + 1.
  while (made_ <= y) {
    step_(ring_, nextStep_);
    made_ = std::max(0, 2 * (nextStep_ - 1));
    ++nextStep_;
  }
  return ring_.out + size_t(y % kFinishedRows) * ring_.pitch;
}

}  // namespace wup
