#include "codec/tuned_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "codec/big_buffer.h"
#include "codec/codec_context.h"
#include "codec/coefficient_coder.h"
#include "codec/format.h"
#include "codec/image_codec.h"
#include "codec/image_kernels.h"
#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace wup {

namespace {

// ---- Planes of the padded image ----
//
// The decoder crops the padding away, so it may hold anything. Here it continues the picture
// and smooths away from it: padded column w + i (row h + i) is the mean of the last visible
// column (row) over a window of i + 1 samples either side. Without an edge at the border and
// without texture further out, the coefficients that mostly shape the padding stay small, and
// those that only shape it are zeroed below, as they change no visible sample.

// count lines of n samples from one line (`edge`, samples `step` apart): line i, written from
// out + i * outNext with samples outStep apart, holds the means of edge over windows of radius
// kSmoothing * (i + 1), cut short at the ends of the line.
constexpr int32_t kSmoothing = 1;
void smoothedLines(const float* edge, int32_t n, size_t step, int32_t count, float* out,
                   size_t outNext, size_t outStep) {
  std::vector<double> prefix(size_t(n) + 1, 0.0);
  for (int32_t j = 0; j < n; ++j) prefix[size_t(j) + 1] = prefix[size_t(j)] + edge[j * step];
  for (int32_t i = 0; i < count; ++i) {
    const int32_t r = kSmoothing * (i + 1);
    float* line = out + i * outNext;
    for (int32_t j = 0; j < n; ++j) {
      const int32_t a = std::max(j - r, 0), b = std::min(j + r + 1, n);
      line[j * outStep] = float((prefix[size_t(b)] - prefix[size_t(a)]) / double(b - a));
    }
  }
}

// The image with a share of what the decoder's post-filter takes from each sample added to it
// (pre-compensation), rounded to bytes: coded in its place, it makes the filtered output land
// nearer the original where the filter smooths. The filter runs on the picture with its last
// column and row repeated once where padding follows them (the decoder filters those against
// the padding, which continues the picture). Rounding to bytes measured no different from
// coding the compensated samples unrounded, and lets the planes be made by the same kernels.
std::vector<uint8_t> compensatedSamples(const ImageView& image, float share) {
  const int32_t w = image.width, h = image.height, c = image.channels;
  const size_t line = size_t(w) * c;
  std::vector<uint8_t> out(image.samples, image.samples + line * h);
  const int32_t we = w + (paddedSize(w) > w), he = h + (paddedSize(h) > h);
  if (we < 3 || he < 3) return out;
  std::vector<uint8_t> filtered(size_t(we) * he * c);
  for (int32_t y = 0; y < he; ++y) {
    const uint8_t* src = image.samples + size_t(std::min(y, h - 1)) * line;
    uint8_t* dst = filtered.data() + size_t(y) * we * c;
    std::memcpy(dst, src, line);
    if (we > w) std::memcpy(dst + line, src + line - c, size_t(c));
  }
  postFilter(filtered.data(), we, he, c);
  // The share in 1/256ths: the loop stays in integers (rounding a float per byte took a tenth
  // of an encoding at quality 90).
  const int32_t share256 = int32_t(std::lround(share * 256.0f));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* f = filtered.data() + size_t(y) * we * c;
    uint8_t* o = out.data() + size_t(y) * line;
    for (size_t i = 0; i < line; ++i) {
      const int32_t v = int32_t(o[i]) + ((share256 * (int32_t(o[i]) - int32_t(f[i])) + 128) >> 8);
      o[i] = uint8_t(std::min(std::max(v, 0), 255));
    }
  }
  return out;
}

// The planes of the image as encodeImage makes them from visible pixels, with the padding
// below; with a compensation above 0, from compensatedSamples of the image.
class PlaneMaker {
 public:
  explicit PlaneMaker(const ImageView& image, float compensation = 0.0f)
      : compensated_(compensation > 0.0f ? compensatedSamples(image, compensation)
                                         : std::vector<uint8_t>()),
        img_(compensated_.empty() ? image
                                  : ImageView(image.width, image.height, image.channels,
                                              compensated_.data(), compensated_.size())),
        kernels_(imageKernels()) {}

  int32_t paddedWidth() const { return paddedSize(img_.width); }
  int32_t paddedHeight() const { return paddedSize(img_.height); }

  // The rows of one padded plane (0 for a grey image, a Transform for a colour one), made one
  // at a time as the transform takes them in; the padding is made first, from the last column
  // and the last row.
  class Rows {
   public:
    Rows(const PlaneMaker& maker, int plane)
        : m_(maker), plane_(plane), w_(maker.img_.width), h_(maker.img_.height),
          wp_(maker.paddedWidth()), hp_(maker.paddedHeight()),
          right_(size_t(h_) * (wp_ - w_)), below_(size_t(hp_ - h_) * wp_) {
      std::vector<float> column(static_cast<size_t>(h_));
      for (int32_t y = 0; y < h_; ++y) pixels(y, w_ - 1, 1, &column[size_t(y)]);
      smoothedLines(column.data(), h_, 1, wp_ - w_, right_.data(), 1, size_t(wp_ - w_));
      std::vector<float> last(static_cast<size_t>(wp_));
      (*this)(h_ - 1, last.data());
      smoothedLines(last.data(), wp_, 1, hp_ - h_, below_.data(), size_t(wp_), 1);
    }

    void operator()(int32_t y, float* row) const {
      if (y >= h_) {
        std::memcpy(row, below_.data() + size_t(y - h_) * wp_, size_t(wp_) * sizeof(float));
        return;
      }
      pixels(y, 0, w_, row);
      if (wp_ == w_) return;  // no padding on the right (and no array to copy it from)
      std::memcpy(row + w_, right_.data() + size_t(y) * (wp_ - w_),
                  size_t(wp_ - w_) * sizeof(float));
    }

   private:
    // n plane samples of row y from column x on.
    void pixels(int32_t y, int32_t x, int32_t n, float* out) const {
      const ImageView& img = m_.img_;
      const uint8_t* p = img.samples + (size_t(y) * img.width + x) * img.channels;
      if (img.channels == 1) {
        m_.kernels_.greySamples(p, n, out);
      } else {
        m_.kernels_.transformRow[plane_](p, n, out);
      }
    }

    const PlaneMaker& m_;
    int plane_;
    int32_t w_, h_, wp_, hp_;
    std::vector<float> right_, below_;  // the padding right of the image and below it
  };

  // The rows of a plane at half resolution: the mean of every 2 x 2 block of the full plane,
  // as encodeImage reduces chroma, made from two full rows at a time.
  class HalfRows {
   public:
    HalfRows(const Rows& full, const ImageKernels& kernels, int32_t paddedWidth)
        : full_(&full), kernels_(&kernels), wp_(paddedWidth), rows_(2 * size_t(wp_)) {}

    // Not const: the two full rows are working memory of each copy (one copy per thread).
    void operator()(int32_t y, float* row) {
      float* r0 = rows_.data();
      float* r1 = r0 + wp_;
      (*full_)(2 * y, r0);
      (*full_)(2 * y + 1, r1);
      kernels_->blockMeans(r0, r1, wp_ / 2, row);
    }

   private:
    const Rows* full_;
    const ImageKernels* kernels_;
    int32_t wp_;
    std::vector<float> rows_;
  };
  HalfRows half(const Rows& full) const { return HalfRows(full, kernels_, paddedWidth()); }

 private:
  std::vector<uint8_t> compensated_;  // the compensated samples, when compensating
  ImageView img_;                     // the samples the planes are made of
  const ImageKernels& kernels_;
};

// ---- Where a coefficient's error lands ----
//
// The transform is separable, so the decoded error of one coefficient is the product of two
// one-dimensional synthesis functions, and its squared error over the visible rectangle is the
// product of their energies over the visible columns and rows. Along one axis a coefficient of
// level k (1 = finest) is a low-pass one (index below the level's low-pass size) or a high-pass
// one; its function is that of a unit coefficient with levels k .. 1 undone. For a
// half-resolution chroma plane the function is upsampled as the decoder does it first. Away
// from the ends of the line the functions are shifts of one another and share one energy;
// near them (and in the padding) each is synthesised on its own.
class AxisEnergy {
 public:
  // n coefficients along the axis, of which the synthesis of the first `visible` output
  // samples counts; `upsampled`: the line is a half-resolution chroma line of an output line
  // of 2 n samples.
  AxisEnergy(int32_t n, int32_t levels, int32_t visible, bool upsampled)
      : n_(n), visible_(visible), upsampled_(upsampled), table_(size_t(levels) + 1) {
    sizes_[0] = n;
    for (int k = 1; k <= levels; ++k) sizes_[k] = (sizes_[k - 1] + 1) / 2;
    for (int k = 1; k <= levels; ++k) fillLevel(k);
  }

  // Energy of the coefficient at index pos of the region that level `level` transforms (for
  // the LL band: level = levels).
  float at(int level, int32_t pos) const { return table_[size_t(level)][size_t(pos)]; }
  const float* row(int level) const { return table_[size_t(level)].data(); }

 private:
  // A coefficient of level k reaches at most this far from its centre in output samples: the
  // synthesis filters reach 4 samples, and each level doubles that and adds 4 (2 more for the
  // upsampling), below 5 * 2^k + 4.
  int32_t radius(int k) const { return ((5 << k) + 4) * (upsampled_ ? 2 : 1); }
  int32_t centre(int k, int32_t pos) const {
    const bool high = pos >= sizes_[k];
    return (high ? ((pos - sizes_[k]) << k) + (1 << (k - 1)) : pos << k) * (upsampled_ ? 2 : 1);
  }

  void fillLevel(int k) {
    std::vector<float>& t = table_[size_t(k)];
    t.assign(size_t(sizes_[k - 1]), 0.0f);
    const int32_t r = radius(k);
    // Positions whose function lies wholly inside the visible samples are shifts of one
    // another; one of each kind (low-pass, high-pass) is synthesised for all.
    std::vector<int32_t> exact;
    int32_t interior[2] = {-1, -1};
    for (int32_t pos = 0; pos < sizes_[k - 1]; ++pos) {
      const int32_t c = centre(k, pos);
      if (c - r >= visible_) continue;  // nothing of it reaches a visible sample: 0
      if (c - r >= 0 && c + r < visible_) {
        int32_t& first = interior[pos >= sizes_[k]];
        if (first < 0) {
          first = pos;
          exact.push_back(pos);
        }
      } else {
        exact.push_back(pos);
      }
    }
    // Functions whose reach cannot overlap are synthesised together, one unit coefficient each
    // in one line: positions of one kind `spacing` apart lie 2 r + 1 output samples apart or
    // more (a reflection at an end of the line stays within the reach, on its own side).
    const int32_t step = (1 << k) * (upsampled_ ? 2 : 1);
    const int32_t spacing = (2 * r + 1 + step - 1) / step;
    std::vector<std::vector<int32_t>> groups;
    for (const int32_t pos : exact) {
      const bool high = pos >= sizes_[k];
      const size_t g = size_t(2 * ((high ? pos - sizes_[k] : pos) % spacing) + high);
      if (groups.size() <= g) groups.resize(g + 1);
      groups[g].push_back(pos);
    }
    for (const std::vector<int32_t>& group : groups) {
      if (group.empty()) continue;
      line_.assign(size_t(n_), 0.0f);
      for (const int32_t pos : group) line_[size_t(pos)] = 1.0f;
      for (int e = k; e >= 1; --e) inverseDwt(line_.data(), sizes_[e - 1]);
      for (const int32_t pos : group) {
        const int32_t c = centre(k, pos);
        t[size_t(pos)] = visibleEnergy(std::max(c - r, 0), std::min(c + r + 1, visible_));
      }
    }
    for (int32_t pos = 0; pos < sizes_[k - 1]; ++pos) {
      const int32_t c = centre(k, pos);
      if (c - r >= 0 && c + r < visible_) t[size_t(pos)] = t[size_t(interior[pos >= sizes_[k]])];
    }
  }

  // The energy of the synthesised line over output samples [from, to).
  float visibleEnergy(int32_t from, int32_t to) const {
    double sum = 0.0;
    for (int32_t x = from; x < to; ++x) {
      // An upsampled line has 2 n output samples over n coefficients: read only its taps.
      double v;
      if (upsampled_) {
        const ChromaTap tap = chromaTap(x, n_);
        v = double(line_[size_t(tap.i0)]) * (1.0 - tap.frac) +
            double(line_[size_t(tap.i1)]) * tap.frac;
      } else {
        v = line_[size_t(x)];
      }
      sum += v * v;
    }
    return float(sum);
  }

  int32_t n_;
  int32_t visible_;
  bool upsampled_;
  int32_t sizes_[kMaxLevels + 1] = {};
  std::vector<std::vector<float>> table_;
  std::vector<float> line_;
};

// Squared error in R, G and B of a unit error in each plane: the columns of the decoder's
// colour conversion (Y adds to all three; Cb to G and B; Cr to R and G).
constexpr double kColourWeightY = 3.0;
constexpr double kColourWeightCb = 0.344136 * 0.344136 + 1.772 * 1.772;
constexpr double kColourWeightCr = 1.402 * 1.402 + 0.714136 * 0.714136;

// ---- Bits, as the coder's adaptive contexts price them ----

// Cost in bits of each outcome of the decisions that a coefficient's value changes, read from
// the probabilities the model holds when the plane starts. The model adapts as the plane is
// coded, so these are estimates; for the first plane of a stream, whose model has not learnt
// anything yet, probabilities typical of a photograph's luma stand in.
struct BitCosts {
  // Significance of a position: [neighbours 0..4][band][parent significant][bit].
  float significance[5][4][2][2];
  float descendants[4][2];       // [band][bit]
  float grandDescendants[4][2];  // [band][bit]

  static float bits(uint16_t p0, int bit) {
    const double p = double(bit ? kProbOne - p0 : p0) / double(kProbOne);
    return float(-std::log2(p));
  }

  explicit BitCosts(const ProbabilityModel& model, bool fresh) {
    // Probabilities of a 0 (of 2048) after the luma plane of photographs (the mean over seven
    // of them at qualities 50, 85 and 95): [neighbours][band][parent significant].
    static constexpr uint16_t kTypicalSignificance[5][4][2] = {
        {{1587, 1024}, {1308, 1301}, {1361, 1303}, {1300, 1289}},
        {{1015, 1024}, {1237, 1286}, {1265, 1324}, {1466, 1458}},
        {{782, 1024}, {869, 869}, {927, 961}, {1186, 1165}},
        {{967, 1024}, {867, 734}, {816, 754}, {991, 920}},
        {{988, 1024}, {875, 771}, {915, 734}, {954, 827}}};
    static constexpr uint16_t kTypicalDescendants[4] = {860, 1366, 1364, 1405};
    static constexpr uint16_t kTypicalGrand[4] = {804, 1560, 1524, 1771};
    for (int k = 0; k < 5; ++k) {
      for (int band = 0; band < 4; ++band) {
        for (int f = 0; f < 2; ++f) {
          const uint16_t p = fresh ? kTypicalSignificance[k][band][f]
                                   : model.p[kSlotSignificance + 8 * k + 2 * band + f];
          significance[k][band][f][0] = bits(p, 0);
          significance[k][band][f][1] = bits(p, 1);
        }
      }
    }
    for (int band = 0; band < 4; ++band) {
      const uint16_t d = fresh ? kTypicalDescendants[band] : model.p[kSlotDescendants + band];
      const uint16_t g = fresh ? kTypicalGrand[band] : model.p[kSlotGrandDescendants + band];
      descendants[band][0] = bits(d, 0);
      descendants[band][1] = bits(d, 1);
      grandDescendants[band][0] = bits(g, 0);
      grandDescendants[band][1] = bits(g, 1);
    }
  }
};

// floor(log2 m) for m >= 1.
int topBitOf(uint32_t m) { return 31 - __builtin_clz(m); }

// The bits of |v| as a signed integer: for finite floats, |a| > |b| exactly when the bits of
// |a| exceed those of |b|, and a comparison of integers vectorises where that of floats under a
// running maximum does not.
int32_t magnitudeBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return int32_t(u & 0x7fffffffu);
}

// Whether any of n finite samples has a magnitude above the one whose bits are `bits`; a
// count known when compiling (a whole block) unrolls into a few vector compares.
template <int32_t kCount>
bool anyAboveOf(const float* v, int32_t bits) {
  int32_t above = 0;
  for (int32_t i = 0; i < kCount; ++i) above |= magnitudeBits(v[i]) > bits;
  return above != 0;
}
bool anyAbove(const float* v, int32_t n, int32_t bits) {
  if (n == 8) return anyAboveOf<8>(v, bits);
  int32_t above = 0;
  for (int32_t i = 0; i < n; ++i) above |= magnitudeBits(v[i]) > bits;
  return above != 0;
}

// ---- Rate-distortion optimised quantisation of one transformed plane ----
//
// Every coefficient gets the integer that minimises D + lambda * R: 0, or the magnitude just
// below or just above its exact quotient. D is the squared error it leaves in visible pixels
// (weight * (quotient - m)^2 * delta^2); R is what being significant adds over staying 0: the
// significance decision in its context (significant neighbours and parent, as a first plain
// quantisation leaves them), the sign, one bit per refinement pass, less the insignificance
// decisions that a 0 would have cost in those passes.
//
// Then the trees: a set of descendants that holds anything costs the split of the set (its
// own decision, the insignificance tests of the children it puts in the lists and the test of
// the grandchildren's set) on top of its coefficients; a set whose coefficients gain less than
// that over leaving them all 0 is zeroed whole. An isolated small coefficient deep in an
// otherwise empty tree thus pays for the sets above it. Going bottom-up, each set's gain is the
// gain of its children and of their own sets where those pay.
struct PlaneWeights {
  const AxisEnergy& x;
  const AxisEnergy& y;
  double colour;
};

// Bits a child costs in the lists once its parent's set is split, before it is significant:
// about one and a half insignificance decisions.
constexpr float kListedPasses = 1.5f;

// Working arrays of the quantiser, kept for the planes of one image: the later planes are no
// larger than the first, and find its pages in place. Positions with children all lie in the
// region of the second level and up (a quarter of the plane), where `below` and `flags` are
// indexed by column and row of that region.
struct QuantiserScratch {
  explicit QuantiserScratch(size_t n)
      : q(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset),
        below(n / 4, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset),
        flags(n / 4, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset),
        leaves(n / 4 * 6, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset) {}
  BigBuffer<int32_t> q;
  BigBuffer<float> below;
  BigBuffer<uint8_t> flags;
  // Finest-level positions given a value, each with the region index of its parent (only as
  // many as there are such positions are touched).
  BigBuffer<int32_t> leaves;
};

// Rate-distortion choice of the integers of one transformed plane (see above). Work per
// position is kept small: most coefficients lie below half their step, where 0 is both the
// nearest and the cheapest value and nothing needs weighing.
class CostQuantiser {
 public:
  CostQuantiser(const float* coef, const SubbandLayout& layout, float step,
                const PlaneWeights& weights, double lambda, const BitCosts& costs,
                QuantiserScratch& scratch, const uint8_t* significant)
      : coef_(coef), layout_(layout), step_(step), weights_(weights), lambda_(lambda),
        costs_(costs), width_(layout.width), height_(layout.height),
        regionWidth_(layout.regionWidth[1]), regionHeight_(layout.regionHeight[1]),
        q_(scratch.q.get()), below_(scratch.below.get()), flags_(scratch.flags.get()),
        leaves_(scratch.leaves.get()), significant_(significant) {
    // Padded planes have even sizes of 32 and up: at least two levels, and no extra children
    // in the finest level, so that every parent lies in the region.
    if (layout.levels < 2 || width_ % 2 || height_ % 2) {
      throw std::logic_error("quantiseByCost: a plane without a second level");
    }
    const size_t region = size_t(regionWidth_) * regionHeight_;
    std::fill(below_, below_ + region, 0.0f);
    std::fill(flags_, flags_ + region, uint8_t(0));
  }

  // The integers, in the scratch's q. With `parallel`, the bands of one level are decided side
  // by side, each in parts of rows (their positions' parents lie apart, and every parent's
  // gains are summed in the order one part takes them), and so are the zeroing passes: the
  // integers are the same. The three bands of the coarsest level share their parents (in the LL
  // band), and go one after the other.
  const int32_t* run(const ParallelParts* parallel = nullptr) {
    // Extra children may hand their gains to positions of their own level: then one part each.
    const bool split = parallel != nullptr && layout_.extraParents.empty();
    // Parts side by side, or in turn (backwards where `backwards`, as the bands of a level are
    // zeroed).
    const auto each = [&](std::vector<Part>& parts, auto&& work, bool backwards = false) {
      if (split) {
        (*parallel)(int32_t(parts.size()), [&](int32_t i) { work(parts[size_t(i)]); });
      } else if (backwards) {
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) work(*part);
      } else {
        for (Part& part : parts) work(part);
      }
    };
    // Groups of parts that may run side by side, finest first: a level, or a band of the
    // coarsest one.
    std::vector<std::vector<Part>> groups;
    size_t leafSlot = 0;
    for (int32_t b = 1; b < layout_.bandCount(); ++b) {
      const BandRect r = layout_.bandRect(b);
      if (r.band == 1 || r.level == layout_.levels) groups.emplace_back();
      const int32_t rows = split ? kPartRows : r.y1 - r.y0;
      for (int32_t ya = r.y0; ya < r.y1; ya += rows) {
        Part part{r, ya, std::min(ya + rows, r.y1), leafSlot, 0};
        // Two entries for each position of the finest level, at most.
        if (r.level == 1) leafSlot += 2 * size_t(part.yb - part.ya) * size_t(r.x1 - r.x0);
        groups.back().push_back(part);
      }
    }
    for (std::vector<Part>& group : groups) {
      each(group, [this](Part& part) { decideBand(part); });
    }
    Part top{layout_.bandRect(0), 0, layout_.bandRect(0).y1, 0, 0};
    decideBand(top);
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
      if (group->front().r.level == 1) break;
      each(*group, [this](Part& part) { zeroUnpaidSets(part); }, true);
    }
    each(groups.front(), [this](Part& part) { zeroUnpaidLeaves(part); });
    return q_;
  }

 private:
  // What the value decision of a band needs: bits of significance by context, and the
  // magnitudes from which a plain quantisation makes the band's positions and their parents
  // significant (the contexts are taken from that).
  struct Context {
    float sig[5][2][2];
    float plain, parentPlain;
  };

  // Per position with children: the set of its descendants is kept; it lies in a zeroed set.
  static constexpr uint8_t kKeepSet = 1, kZeroed = 2;

  // Rows [ya, yb) of a band, ya at an even offset into it so that the positions of one parent
  // lie in one part; for the finest level, where its positions given a value are listed (from
  // entry leafBegin on, leafCount entries).
  static constexpr int32_t kPartRows = 32;
  struct Part {
    BandRect r;
    int32_t ya, yb;
    size_t leafBegin, leafCount;
  };

  float delta(int band, int level) const {
    return step_ * subbandWeight(band, level, layout_.levels);
  }

  size_t regionIndex(int32_t x, int32_t y) const { return size_t(y) * regionWidth_ + x; }

  // Bottom-up over one band: each position's value, then its set's gain from what its children
  // left in `below`, then the sum handed to its parent. Backwards, so that extra children come
  // before their parents.
  void decideBand(Part& part) {
    const BandRect& r = part.r;
    const int32_t L = layout_.levels;
    const int kk = r.level == 0 ? L : r.level;
    const float d = delta(r.band, r.level);
    const float d2 = d * d * float(weights_.colour);
    const float* ex = weights_.x.row(kk);
    const float* ey = weights_.y.row(kk);
    const bool hasParent = r.level != 0;
    const bool leaves = r.level == 1;
    const ParentMap pm = hasParent ? layout_.parentMap(r) : ParentMap{0, 0, 0, 0, 0};
    Context ctx;
    ctx.plain = (1.0f - kQuantiserRounding) * d;
    ctx.parentPlain = !hasParent ? 0.0f
                      : (1.0f - kQuantiserRounding) *
                            delta(r.level == L ? 0 : r.band, r.level == L ? 0 : r.level + 1);
    for (int k = 0; k < 5; ++k) {
      for (int f = 0; f < 2; ++f) {
        ctx.sig[k][f][0] = costs_.significance[k][r.band][f][0];
        ctx.sig[k][f][1] = costs_.significance[k][r.band][f][1];
      }
    }
    const float splitCost = float(lambda_ * splitBits(r));
    const float rejectBelow = 0.5f * d;  // below half a step, 0 is nearest and cheapest
    if (leaves) {
      decideLeaves(part, pm, ex, ey, d, d2, ctx);
      return;
    }
    for (int32_t y = part.yb - 1; y >= part.ya; --y) {
      const float wy = ey[y] * d2;
      const size_t rowStart = size_t(y) * width_;
      const int32_t py = hasParent ? pm.parentY(y) : 0;
      int32_t* q = q_ + rowStart;
      const float* c = coef_ + rowStart;
      // Neighbours share a parent: their gains are summed here and handed up once.
      int32_t pendingX = -1;
      float pending = 0.0f;
      for (int32_t x = r.x1 - 1; x >= r.x0; --x) {
        float gain = 0.0f;
        q[x] = 0;
        const int32_t px = hasParent ? pm.parentX(x) : 0;
        if (std::fabs(c[x]) > rejectBelow && wy * ex[x] > 0.0f) {
          const int64_t parent = hasParent ? int64_t(py) * width_ + px : -1;
          q[x] = decide(c, x, y, rowStart, wy * ex[x], d, parent, ctx, gain);
        }
        const size_t self = regionIndex(x, y);
        const float set = below_[self] - splitCost;
        if (set > 0.0f) {
          gain += set;
          flags_[self] |= kKeepSet;
        }
        if (!hasParent) continue;
        if (px != pendingX) {
          if (pending > 0.0f) below_[regionIndex(pendingX, py)] += pending;
          pendingX = px;
          pending = 0.0f;
        }
        pending += gain;
      }
      if (pending > 0.0f) below_[regionIndex(pendingX, py)] += pending;
    }
  }

  // The same for a band of the finest level, whose positions have no children: blocks of
  // coefficients all below half a step (most of them) are passed over at once.
  void decideLeaves(Part& part, const ParentMap& pm, const float* ex, const float* ey, float d,
                    float d2, const Context& ctx) {
    constexpr int32_t kBlock = 8;
    const BandRect& r = part.r;
    const float rejectBelow = 0.5f * d;
    const int32_t rejectBits = magnitudeBits(rejectBelow);
    int32_t* leaves = leaves_ + part.leafBegin;
    size_t leafCount = 0;
    for (int32_t y = part.ya; y < part.yb; ++y) {
      const float wy = ey[y] * d2;
      const size_t rowStart = size_t(y) * width_;
      const int32_t py = pm.parentY(y);
      int32_t* q = q_ + rowStart;
      const float* c = coef_ + rowStart;
      std::fill(q + r.x0, q + r.x1, 0);
      for (int32_t x0 = r.x0; x0 < r.x1; x0 += kBlock) {
        const int32_t x1 = std::min(x0 + kBlock, r.x1);
        if (!anyAbove(c + x0, x1 - x0, rejectBits)) continue;
        for (int32_t x = x0; x < x1; ++x) {
          if (!(std::fabs(c[x]) > rejectBelow) || !(wy * ex[x] > 0.0f)) continue;
          float gain = 0.0f;
          const int32_t px = pm.parentX(x);
          q[x] = decide(c, x, y, rowStart, wy * ex[x], d, int64_t(py) * width_ + px, ctx, gain);
          if (q[x] == 0) continue;
          const size_t parentIndex = regionIndex(px, py);
          below_[parentIndex] += gain;
          leaves[leafCount++] = int32_t(rowStart + x);
          leaves[leafCount++] = int32_t(parentIndex);
        }
      }
    }
    part.leafCount = leafCount;
  }


  // The cost in bits of splitting the set of a position of band r: its own decision, the
  // children's tests in the lists and, where the children have children, the grandchildren's
  // set.
  double splitBits(const BandRect& r) const {
    if (!layout_.levelHasChildren(r.level)) return 0.0;
    const int childLevel = layout_.candidateLevel(r.level);
    const int children = r.level == 0 ? 3 : 4;
    const int childBand = r.level == 0 ? 1 : r.band;
    double bits = costs_.descendants[r.band][1] - costs_.descendants[r.band][0] +
                  children * kListedPasses * costs_.significance[0][childBand][1][0];
    if (layout_.levelHasChildren(childLevel)) {
      bits += costs_.grandDescendants[r.band][1] - costs_.grandDescendants[r.band][0];
    }
    return bits;
  }

  // The integer of coefficient row[x] (step d, w squared error per unit of quotient) and
  // what it gains over 0.
  __attribute__((always_inline)) int32_t decide(const float* row, int32_t x, int32_t y, size_t rowStart, float w, float d,
                 int64_t parent, const Context& ctx, float& gain) const {
    const float c = row[x];
    const float u = std::fabs(c) / d;
    const int32_t m0 = int32_t(u);
    const float* all = coef_;
    const size_t p = rowStart + x;
    int k = 0, f = 0;
    if (significant_) {
      const uint8_t* m = significant_ + p;
      if (x > 0) k += m[-1];
      if (x < width_ - 1) k += m[1];
      if (y > 0) k += m[-width_];
      if (y < height_ - 1) k += m[width_];
      f = parent >= 0 && significant_[parent];
    } else {
      if (x > 0) k += std::fabs(row[x - 1]) >= ctx.plain;
      if (x < width_ - 1) k += std::fabs(row[x + 1]) >= ctx.plain;
      if (y > 0) k += std::fabs(all[p - width_]) >= ctx.plain;
      if (y < height_ - 1) k += std::fabs(all[p + width_]) >= ctx.plain;
      f = parent >= 0 && std::fabs(coef_[parent]) >= ctx.parentPlain;
    }
    const float* s = ctx.sig[k][f];
    const float d0 = w * u * u;
    // The two candidates (the same one when the quotient is below 1), without branches: which
    // one wins is close to random.
    const auto cost = [&](int32_t m) {
      const int t = topBitOf(uint32_t(m));
      const float rate = s[1] + 1.0f + float(t) - float(t + 1) * s[0];
      const float e = u - float(m);
      return w * e * e + float(lambda_) * rate;
    };
    const int32_t below = std::max(m0, 1), above = m0 + 1;
    const float jBelow = cost(below), jAbove = cost(above);
    int32_t bestM = jBelow < d0 ? below : 0;
    float best = std::min(jBelow, d0);
    bestM = jAbove < best ? above : bestM;
    best = std::min(jAbove, best);
    gain = d0 - best;
    return c < 0 ? -bestM : bestM;
  }

  // Top-down over a band of the second level or up: a position whose parent's set is zeroed,
  // or that lies in a zeroed set, is zeroed.
  void zeroUnpaidSets(const Part& part) {
    const BandRect& r = part.r;
    const ParentMap pm = layout_.parentMap(r);
    for (int32_t y = part.ya; y < part.yb; ++y) {
      const int32_t py = pm.parentY(y);
      for (int32_t x = r.x0; x < r.x1; ++x) {
        const uint8_t pf = flags_[regionIndex(pm.parentX(x), py)];
        if ((pf & kZeroed) || !(pf & kKeepSet)) {
          flags_[regionIndex(x, y)] |= kZeroed;
          q_[size_t(y) * width_ + x] = 0;
        }
      }
    }
  }

  // The same for the finest level, through its positions given a value.
  void zeroUnpaidLeaves(const Part& part) {
    const int32_t* leaves = leaves_ + part.leafBegin;
    for (size_t i = 0; i < part.leafCount; i += 2) {
      const uint8_t pf = flags_[size_t(leaves[i + 1])];
      if ((pf & kZeroed) || !(pf & kKeepSet)) q_[size_t(leaves[i])] = 0;
    }
  }

  const float* coef_;
  const SubbandLayout& layout_;
  float step_;
  const PlaneWeights& weights_;
  double lambda_;
  const BitCosts& costs_;
  int32_t width_, height_, regionWidth_, regionHeight_;
  int32_t* q_;
  float* below_;
  uint8_t* flags_;
  int32_t* leaves_;
  // Where given, the contexts are taken from it instead of the magnitudes: one byte per
  // position, 1 where an earlier choice made the position significant.
  const uint8_t* significant_;
};

const int32_t* quantiseByCost(const float* coef, const SubbandLayout& layout, float step,
                              const PlaneWeights& weights, double lambda, const BitCosts& costs,
                              QuantiserScratch& scratch, const uint8_t* significant = nullptr,
                              const ParallelParts* parallel = nullptr) {
  return CostQuantiser(coef, layout, step, weights, lambda, costs, scratch, significant)
      .run(parallel);
}

// Chroma resolution. With the finest chroma level left to the quantiser, full resolution
// measured within 3% of half resolution's bits at equal PSNR at the lowest qualities on
// photographs (some way above, some below), and 5 to 27% below them from about 34 dB up; taking
// half resolution below quality 50 to 70 measured best (BD-rate -16.0% against the reference
// encoder, -15.9% with full resolution always, -15.9% from 80) and spares the time of two full
// planes there. Size and PSNR both step up where the resolution changes.
constexpr int32_t kFullChromaFromQuality = 50;

// Pre-compensation of the post-filter: from this quality on, the planes are made from the
// visible samples plus a share of what the decoder's post-filter takes from them, rising
// linearly from the first share to the second at quality 100. Where the quantiser's error is
// small beside what the filter smooths away, this lands the filtered output nearer the original:
// on photographs quality 100 measured 1.8 to 3.2 dB higher (46.4 to 51.2 dB), and the BD-rate
// 1.5% lower. From lower qualities on, or with larger shares, the bits it adds paid less (the
// quantiser's own error changes what the filter does); at quality 100 a share of 0.8 measured
// higher than the whole loss.
constexpr int32_t kCompensateFromQuality = 90;
constexpr float kCompensationFirst = 0.3f, kCompensationAtTop = 0.8f;

// The samples the compensation adds cost bits that a higher multiplier then weighs more dearly:
// the multiplier is raised by this times the share (BD-rate 0.3% lower on photographs than with
// the same multiplier; raising it by as much at every quality from 90 on measured alike).
constexpr double kLambdaPerCompensation = 1.0;

float compensationOf(int32_t qc) {
  if (qc < kCompensateFromQuality) return 0.0f;
  return kCompensationFirst + (kCompensationAtTop - kCompensationFirst) *
                                  float(qc - kCompensateFromQuality) /
                                  float(100 - kCompensateFromQuality);
}

// Lagrange multiplier: squared error (summed over R, G and B) worth one bit, for a step.
constexpr double kLambdaPerStepSquared = 0.18;


// The visible energies of the coefficients of the planes of one size, along both axes (one
// table serves both when they agree).
struct PlaneEnergy {
  PlaneEnergy(int32_t width, int32_t height, const ImageView& image, bool upsampled)
      : levels(waveletLevels(width, height)),
        x(width, levels, image.width, upsampled),
        y(width == height && image.width == image.height
              ? nullptr
              : std::make_unique<AxisEnergy>(height, levels, image.height, upsampled)) {}
  const AxisEnergy& rows() const { return y ? *y : x; }

  int32_t levels;
  AxisEnergy x;
  std::unique_ptr<AxisEnergy> y;
};

// A plane of the stream: where its rows come from, its size and what a unit error in it costs.
struct PlaneJob {
  RowFunction rows;  // made as the transform takes them in
  int32_t width, height;
  const std::unique_ptr<PlaneEnergy>* energy;  // filled in before the plane is quantised
  double colour;  // squared output error of a unit error in the plane
  int32_t visibleWidth, visibleHeight;  // the samples that reach the decoded image
};

// Working memory of one plane's quantiser and coefficient coder; later planes are no larger
// than the first, and find its pages in place.
struct PlaneLane {
  explicit PlaneLane(size_t n) : quantiser(n) {}
  QuantiserScratch quantiser;
  CoderScratch coder;
};

// The integers of a transformed plane, chosen at the prices of `costs`.
const int32_t* quantisePlane(const PlaneJob& job, const SubbandLayout& layout,
                             const float* samples, float step, double lambda,
                             const BitCosts& costs, QuantiserScratch& scratch,
                             const ParallelParts* parallel = nullptr) {
  const PlaneEnergy& energy = **job.energy;
  const PlaneWeights weights{energy.x, energy.rows(), job.colour};
  return quantiseByCost(samples, layout, step, weights, lambda, costs, scratch, nullptr,
                        parallel);
}

// On the calling thread, or in parts run by `parallel` where given.
void transformPlane(const PlaneJob& job, float* samples, const ParallelParts* parallel = nullptr) {
  const int32_t levels = waveletLevels(job.width, job.height);
  if (parallel) {
    forwardDwt2D(job.rows, samples, job.width, job.height, levels, *parallel);
  } else {
    forwardDwt2D(job.rows, samples, job.width, job.height, levels);
  }
}

// ---- Padding refilled by projections ----
//
// The padding that continues the picture keeps its brightness, so the coarse coefficients
// centred in it are large, and the quantiser pays for them where their functions reach visible
// samples. Here the padding is made again from the coefficients centred on visible samples
// alone: on the low-pass band of a coarse level (a reduced picture, a sixteenth of the plane),
// alternately the coefficients centred in its padding are set to zero and its visible samples
// put back; the finer levels are then undone and the plane's visible samples put back.
// Setting the finer levels' coefficients centred in the padding to zero as well measured worse
// (their texture continues the picture's), and passes on the whole plane cost far more time.
// On some pictures (a photo 600 x 400) the refilled padding costs more than the continued one,
// so both planes are transformed and the one whose coefficients take fewer bits kept.

// Level whose low-pass band the passes run on (at most one below the plane's levels).
constexpr int32_t kRefillLevel = 2;

// For each of the n positions of a line transformed `levels` times: whether the coefficient
// there is centred at or past `visible` (positions of the line before the transform).
std::vector<uint8_t> centredInPadding(int32_t n, int32_t levels, int32_t visible) {
  std::vector<uint8_t> out(static_cast<size_t>(n), 0);
  int32_t size = n;
  int64_t scale = 1;  // distance in the line between neighbours of the level's input
  for (int32_t k = 0; k < levels && size > 1; ++k) {
    const int32_t low = (size + 1) / 2;
    for (int32_t p = low; p < size; ++p) out[size_t(p)] = (2 * (p - low) + 1) * scale >= visible;
    size = low;
    scale *= 2;
  }
  for (int32_t p = 0; p < size; ++p) out[size_t(p)] = p * scale >= visible;
  return out;
}

// Sets to zero the coefficients of a w x h plane (row stride `stride`) whose column or row
// flag is set.
void zeroCentredInPadding(float* plane, size_t stride, int32_t w, int32_t h,
                          const std::vector<uint8_t>& columns, const std::vector<uint8_t>& rows) {
  for (int32_t y = 0; y < h; ++y) {
    float* r = plane + size_t(y) * stride;
    if (rows[size_t(y)]) {
      std::fill(r, r + w, 0.0f);
      continue;
    }
    for (int32_t x = 0; x < w; ++x) {
      if (columns[size_t(x)]) r[x] = 0.0f;
    }
  }
}

// A stand-in for the bits of a transformed plane's integer at a step: log2(1 + |c| / step),
// piecewise linear between powers of two, in 1/256ths of a bit. Integers throughout, so that the
// choice it makes is the same on every machine.
int64_t magnitudeCost(float c, float scale) {
  const uint32_t t = uint32_t(std::min(std::fabs(c) * scale, 1073741824.0f)) + 256u;
  const int top = topBitOf(t);
  return (int64_t(top - 8) << 8) + int64_t(((uint64_t(t) << 8) >> top) & 0xffu);
}

// How much more the coefficients of plane a cost than those of plane b at the step. Only where
// they differ (the planes agree away from the padding).
int64_t extraCost(const float* a, const float* b, size_t n, float step) {
  const float scale = 256.0f / step;
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) sum += magnitudeCost(a[i], scale) - magnitudeCost(b[i], scale);
  }
  return sum;
}

// Runs part(i) for i in [0, n), in parts where `parallel` is given.
void runParts(const ParallelParts* parallel, int32_t n, const std::function<void(int32_t)>& part) {
  if (parallel) {
    (*parallel)(n, part);
  } else {
    for (int32_t i = 0; i < n; ++i) part(i);
  }
}

// The visible samples of the job's visible rows written into `plane`. Bands of rows in parts,
// each with its own copy of the row function.
constexpr int32_t kRowsPerPart = 64;
void makeVisibleRows(const PlaneJob& job, float* plane, const ParallelParts* parallel) {
  const int32_t rows = job.visibleHeight;
  runParts(parallel, (rows + kRowsPerPart - 1) / kRowsPerPart, [&](int32_t i) {
    RowFunction make = job.rows;
    std::vector<float> row(static_cast<size_t>(job.width));
    const int32_t y1 = std::min(rows, (i + 1) * kRowsPerPart);
    for (int32_t y = i * kRowsPerPart; y < y1; ++y) {
      make(y, row.data());
      std::memcpy(plane + size_t(y) * job.width, row.data(),
                  size_t(job.visibleWidth) * sizeof(float));
    }
  });
}

void forwardIn(float* plane, int32_t w, int32_t h, int32_t levels, const ParallelParts* parallel) {
  if (parallel) {
    forwardDwt2D(plane, w, h, levels, *parallel);
  } else {
    forwardDwt2D(plane, w, h, levels);
  }
}

void inverseIn(float* plane, int32_t w, int32_t h, int32_t levels, const ParallelParts* parallel) {
  if (parallel) {
    inverseDwt2D(plane, w, h, levels, *parallel);
  } else {
    inverseDwt2D(plane, w, h, levels);
  }
}

// The job's plane with its padding refilled by `passes` projections, then transformed; or the
// plane transformPlane makes (effort 1's), where its coefficients cost fewer bits at the step.
void transformRefilled(const PlaneJob& job, float* plane, int32_t passes, float step,
                       const ParallelParts* parallel) {
  const int32_t w = job.width, h = job.height, levels = waveletLevels(w, h);
  const int32_t fine = std::min(kRefillLevel, levels - 1);
  if (fine < 1 || (job.visibleWidth == w && job.visibleHeight == h)) {
    transformPlane(job, plane, parallel);
    return;
  }
  // The plane as effort 1 makes it, and from it the band: the coarser levels undone.
  const size_t n = size_t(w) * h;
  FloatPlane plain(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  transformPlane(job, plain.get(), parallel);
  std::memcpy(plane, plain.get(), n * sizeof(float));
  inverseDwt2DKeeping(plane, w, h, levels, fine);
  // The band, a picture reduced 2^fine times, with its own visible part.
  int32_t bw = w, bh = h;
  for (int32_t k = 0; k < fine; ++k) bw = (bw + 1) / 2, bh = (bh + 1) / 2;
  const int32_t unit = 1 << fine;
  const int32_t vw = (job.visibleWidth + unit - 1) / unit;
  const int32_t vh = (job.visibleHeight + unit - 1) / unit;
  const int32_t coarse = levels - fine;
  std::vector<float> band(size_t(bw) * bh), kept(size_t(bw) * vh);
  for (int32_t y = 0; y < bh; ++y) {
    std::memcpy(&band[size_t(y) * bw], plane + size_t(y) * w, size_t(bw) * sizeof(float));
  }
  std::memcpy(kept.data(), band.data(), kept.size() * sizeof(float));
  const std::vector<uint8_t> columns = centredInPadding(bw, coarse, vw);
  const std::vector<uint8_t> rows = centredInPadding(bh, coarse, vh);
  for (int32_t pass = 0; pass < passes; ++pass) {
    forwardIn(band.data(), bw, bh, coarse, parallel);
    zeroCentredInPadding(band.data(), size_t(bw), bw, bh, columns, rows);
    inverseIn(band.data(), bw, bh, coarse, parallel);
    for (int32_t y = 0; y < vh; ++y) {
      std::memcpy(&band[size_t(y) * bw], &kept[size_t(y) * bw], size_t(vw) * sizeof(float));
    }
  }
  for (int32_t y = 0; y < bh; ++y) {
    std::memcpy(plane + size_t(y) * w, &band[size_t(y) * bw], size_t(bw) * sizeof(float));
  }
  inverseIn(plane, w, h, fine, parallel);
  makeVisibleRows(job, plane, parallel);
  forwardIn(plane, w, h, levels, parallel);
  if (extraCost(plane, plain.get(), n, step) > 0) {
    std::memcpy(plane, plain.get(), n * sizeof(float));
  }
}

// The plane transformed, its padding refilled first where passes are asked for.
void preparePlane(const PlaneJob& job, float* samples, int32_t passes, float step,
                  const ParallelParts* parallel = nullptr) {
  if (passes > 0) {
    transformRefilled(job, samples, passes, step, parallel);
  } else {
    transformPlane(job, samples, parallel);
  }
}

SubbandLayout layoutOf(const PlaneJob& job) {
  return buildSubbandLayout(job.width, job.height, waveletLevels(job.width, job.height));
}

// Prices. The first plane has a fresh model, and typical probabilities stand in for it; the
// chroma planes both take the model as the first plane leaves it, so that neither waits for the
// other: both can be quantised side by side, and the stream is the same however they are run.

// One plane at a time on the calling thread, each in the memory of the one before.
void encodePlanesHere(RangeEncoder& enc, ProbabilityModel& model,
                      const std::vector<PlaneJob>& jobs, float step, double lambda,
                      int32_t passes) {
  const size_t n = size_t(jobs[0].width) * jobs[0].height;
  FloatPlane plane(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  PlaneLane lane(n);
  BitCosts costs(model, true);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const PlaneJob& job = jobs[i];
    preparePlane(job, plane.get(), passes, step);
    const SubbandLayout layout = layoutOf(job);
    const int32_t* q = quantisePlane(job, layout, plane.get(), step, lambda, costs, lane.quantiser);
    encodeCoefficients(enc, model, q, layout, lane.coder);
    if (i == 0) costs = BitCosts(model, false);
  }
}

// The first plane transformed in strips and bands on the workers and this thread, then
// quantised and its coefficient passes recorded on a worker while this thread range-codes them
// and helps with the other planes' transforms; then the others quantised and recorded side by
// side, at the prices the first one left, and coded in turn. Every plane in memory of its own.
void encodePlanesSideBySide(RangeEncoder& enc, ProbabilityModel& model,
                            const std::vector<PlaneJob>& jobs, float step, double lambda,
                            const std::vector<std::function<void()>>& energies,
                            int32_t passes, ThreadPool& workers) {
  const size_t count = jobs.size();
  std::vector<FloatPlane> samples;
  for (const PlaneJob& job : jobs) {
    samples.emplace_back(size_t(job.width) * job.height, RawBuffer::Pages::kHugeWhenLarge,
                         RawBuffer::Start::kUnset);
  }
  std::vector<DecisionQueue> queues(count);
  std::vector<std::unique_ptr<PlaneLane>> lanes;
  for (size_t i = 0; i < std::min<size_t>(count, 2); ++i) {
    lanes.push_back(std::make_unique<PlaneLane>(size_t(jobs[i].width) * jobs[i].height));
  }
  const BitCosts typical(model, true);
  std::unique_ptr<BitCosts> later;

  const ParallelParts parts = partsOn(workers);
  // Declared after all they refer to: each waits for its tasks when it goes.
  TaskGroup firstEnergy(workers), othersReady(workers), coding(workers);
  firstEnergy.run(energies[0]);
  for (size_t e = 1; e < energies.size(); ++e) othersReady.run(energies[e]);
  preparePlane(jobs[0], samples[0].get(), passes, step, &parts);
  firstEnergy.wait();
  const auto record = [&](size_t i, const BitCosts& costs, PlaneLane& lane) {
    coding.run([&jobs, &samples, &queues, &costs, &lane, &parts, i, step, lambda] {
      try {
        const SubbandLayout layout = layoutOf(jobs[i]);
        const int32_t* q = quantisePlane(jobs[i], layout, samples[i].get(), step, lambda, costs,
                                         lane.quantiser, &parts);
        samples[i] = FloatPlane();  // its integers are in the lane now
        DecisionRecorder out(queues[i]);
        FinestRowEncoder(layout, lane.coder).record(out, q);
        out.finish();
      } catch (...) {
        queues[i].close(std::current_exception());
        throw;
      }
    });
  };
  record(0, typical, *lanes[0]);
  for (size_t i = 1; i < count; ++i) {
    othersReady.run(
        [&jobs, &samples, &parts, passes, step, i] {
          preparePlane(jobs[i], samples[i].get(), passes, step, &parts);
        });
  }
  // Codes a plane's decisions as they come; while none are waiting, helps with queued tasks.
  const auto code = [&](DecisionQueue& queue) {
    DecisionQueue::Block block;
    size_t n = 0;
    for (;;) {
      const DecisionQueue::Got got = queue.tryPop(block, n);
      if (got == DecisionQueue::Got::kEnd) break;
      if (got == DecisionQueue::Got::kNothingYet) {
        if (workers.runOne()) continue;
        if (!queue.pop(block, n)) break;
      }
      const uint16_t* d = block.data();
      for (size_t k = 0; k < n; ++k) enc.encodeBit(model, d[k] >> 1, d[k] & 1);
      queue.recycle(std::move(block));
    }
  };
  code(queues[0]);
  coding.wait();  // the first lane is free again
  if (count == 1) return;
  later = std::make_unique<BitCosts>(model, false);
  othersReady.wait();
  for (size_t i = 1; i < count; ++i) record(i, *later, *lanes[i - 1]);
  for (size_t i = 1; i < count; ++i) code(queues[i]);
  coding.wait();
}

// One encoding at the quality byte qc (its step) with the given multiplier.
ByteBuffer encodeOnce(const ImageView& image, int32_t qc, double lambda, bool fullChroma,
                      float compensation, int32_t passes, CodecContext& context) {
  const PlaneMaker planes(image, compensation);
  const int32_t wp = planes.paddedWidth(), hp = planes.paddedHeight();
  const float step = quantiserStep(qc);
  const bool colour = image.channels == 3;
  fullChroma = fullChroma && colour;
  const bool half = colour && !fullChroma;

  ProbabilityModel model;
  RangeEncoder enc =
      startStream(ByteBuffer(), image.width, image.height, qc, image.channels, fullChroma, model);

  // The energies of the full-resolution planes, and of the half-resolution ones where there are.
  std::unique_ptr<PlaneEnergy> fullEnergy, halfEnergy;
  std::vector<std::function<void()>> energies{
      [&] { fullEnergy = std::make_unique<PlaneEnergy>(wp, hp, image, false); }};
  if (half) {
    energies.push_back(
        [&] { halfEnergy = std::make_unique<PlaneEnergy>(wp / 2, hp / 2, image, true); });
  }
  // Each plane's rows, made from the image (half-resolution ones from two full rows, in
  // working memory of each copy of the row function).
  std::vector<PlaneMaker::Rows> full;
  full.reserve(3);
  std::vector<PlaneJob> jobs;
  const auto rowsOf = [](const PlaneMaker::Rows& rows) -> RowFunction {
    return [&rows](int32_t y, float* row) { rows(y, row); };
  };
  if (!colour) {
    full.emplace_back(planes, 0);
    jobs.push_back({rowsOf(full.back()), wp, hp, &fullEnergy, 1.0, image.width, image.height});
  } else {
    full.emplace_back(planes, int(Transform::kLuma));
    jobs.push_back(
        {rowsOf(full.back()), wp, hp, &fullEnergy, kColourWeightY, image.width, image.height});
    const int chroma[2] = {int(Transform::kBlueDifference), int(Transform::kRedDifference)};
    const double weight[2] = {kColourWeightCb, kColourWeightCr};
    for (int i = 0; i < 2; ++i) {
      full.emplace_back(planes, chroma[i]);
      if (fullChroma) {
        jobs.push_back(
            {rowsOf(full.back()), wp, hp, &fullEnergy, weight[i], image.width, image.height});
      } else {
        jobs.push_back({planes.half(full.back()), wp / 2, hp / 2, &halfEnergy, weight[i],
                        (image.width + 1) / 2, (image.height + 1) / 2});
      }
    }
  }
  if (context.threads() > 1) {
    encodePlanesSideBySide(enc, model, jobs, step, lambda, energies, passes, context.workers());
  } else {
    for (const auto& e : energies) e();
    encodePlanesHere(enc, model, jobs, step, lambda, passes);
  }
  enc.flush();
  return enc.takeOutput();
}

// The multiplier of a step: squared error (summed over R, G and B) worth one bit.
double lambdaOf(float step, bool colour, double scale) {
  return kLambdaPerStepSquared * scale * double(step) * step * (colour ? 3.0 : 1.0);
}

}  // namespace

ByteBuffer encodeImageTuned(const ImageView& image, int32_t quality,
                            const TunedSettings& settings) {
  CodecContext context(1);
  return encodeImageTuned(image, quality, settings, context);
}

ByteBuffer encodeImageTuned(const ImageView& image, int32_t quality, const TunedSettings& settings,
                            CodecContext& context) {
  const BufferScope scope(&context.buffers());
  checkEncodable(image);
  if (settings.effort < 1 || settings.effort > kMaxEffort) {
    throw std::invalid_argument(kErrBadEffort);
  }
  checkWorkingMemory(int64_t(paddedSize(image.width)) * paddedSize(image.height),
                     context.threads() > 1 ? kTunedWorkingBytesPerPixelSideBySide
                                           : kTunedWorkingBytesPerPixel);
  const int32_t qc = clampQuality(quality);
  const bool colour = image.channels == 3;
  const bool full = settings.chroma == ChromaChoice::kFull ||
                    (settings.chroma == ChromaChoice::kByCost && qc >= kFullChromaFromQuality);
  const float compensation =
      settings.compensation < 0.0 ? compensationOf(qc) : float(settings.compensation);
  const double lambdaScale =
      settings.lambdaScale * (1.0 + kLambdaPerCompensation * double(compensation));
  const int32_t passes = settings.paddingPasses >= 0 ? settings.paddingPasses
                         : settings.effort >= 2      ? kPaddingPassesAtEffort2
                                                     : 0;
  return encodeOnce(image, qc, lambdaOf(quantiserStep(qc), colour, lambdaScale), full,
                    compensation, passes, context);
}

ByteBuffer encodeImageAtEffort(const ImageView& image, int32_t quality, int32_t effort) {
  CodecContext context(1);
  return encodeImageAtEffort(image, quality, effort, context);
}

ByteBuffer encodeImageAtEffort(const ImageView& image, int32_t quality, int32_t effort,
                               CodecContext& context) {
  if (effort == kEffortSpecified) {
    checkEncodable(image);  // the effort is checked after the image, as for the others
    return encodeImage(image, quality, context);
  }
  TunedSettings settings;
  settings.effort = effort;
  return encodeImageTuned(image, quality, settings, context);
}

}  // namespace wup
