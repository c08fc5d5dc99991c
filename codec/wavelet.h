// Separable multi-level CDF 9/7 lifting transform in single precision, in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "codec/parallel_parts.h"
#include "codec/simd.h"

namespace wup {

constexpr float kLiftAlpha = -1.5861343f;
constexpr float kLiftBeta = -0.052980117f;
constexpr float kLiftGamma = 0.8829111f;
constexpr float kLiftDelta = 0.44350687f;
constexpr float kLiftK = 1.2301741f;
constexpr int kMaxLevels = 6;

// Level count of a plane: halve the smaller side while it exceeds 8, at most 6 times, at least 1.
int32_t waveletLevels(int32_t width, int32_t height);

// The inverse transform of one line of n samples; lines shorter than 2 are left unchanged.
void inverseDwt(float* line, int32_t n);

void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels);

// forwardDwt2D and inverseDwt2D with each level's column lifting split into strips of columns
// and its row lifting into bands of rows, run by `parallel`: the same plane for every way of
// running them.
void forwardDwt2D(float* plane, int32_t width, int32_t height, int32_t levels,
                  const ParallelParts& parallel);
void inverseDwt2D(float* plane, int32_t width, int32_t height, int32_t levels,
                  const ParallelParts& parallel);

// What one forward pass multiplies a constant line by in its low-pass half: the lifting steps
// applied to a constant, then the scaling. After k levels the LL band holds the picture's
// local means times lowPassGain()^(2k).
constexpr double lowPassGain() {
  const double d = 1.0 + 2.0 * double(kLiftAlpha);
  const double s = 1.0 + 2.0 * double(kLiftBeta) * d;
  const double d2 = d + 2.0 * double(kLiftGamma) * s;
  return (s + 2.0 * double(kLiftDelta) * d2) * double(kLiftK);
}

// Undoes the coarser levels only, down to and excluding the finest `kept`: afterwards the
// top-left region of level `kept` (row stride `width`) holds that level's low-pass band, a
// picture reduced 2^kept times in each direction (scaled by lowPassGain()^(2 kept)). kept 0 is
// inverseDwt2D; kept >= levels leaves the plane as it is.
void inverseDwt2DKeeping(float* plane, int32_t width, int32_t height, int32_t levels,
                         int32_t kept);

// The forward 2-D transform with its finest level lifted row by row, as the rows come in: the
// mirror of InverseRows. The caller writes row y (width samples) into row(y), for y = 0, 1, ...
// in order; each row is lifted horizontally and vertically in a few rows of working memory while
// it is in the cache, and the results go to the plane once. finished() hands out each row of the
// plane as soon as its part outside the coarser levels' region (columns from (width + 1) / 2 on,
// or the whole row from row (height + 1) / 2 on) is final, so that the caller can work on that
// part while it is in the cache. finish(), after the last row, lifts the coarser levels in
// place: the plane is then the one forwardDwt2D makes of the same rows.
class ForwardRows {
 public:
  ForwardRows(float* plane, int32_t width, int32_t height, int32_t levels);
  // The ring points into the working rows, which a move keeps and a copy would not.
  ForwardRows(const ForwardRows&) = delete;
  ForwardRows& operator=(const ForwardRows&) = delete;
  ForwardRows(ForwardRows&&) = default;
  ForwardRows& operator=(ForwardRows&&) = default;

  // Where row y goes, y being the row after the one asked for before (0 first); asking takes
  // the row before it in.
  float* row(int32_t y);
  // The next row of the plane whose part outside the coarser region is final and that has not
  // been handed out, its number in y; nullptr when there is none yet. Rows come out in the order
  // they are finished (low-pass row k, then high-pass row k), each once.
  float* finished(int32_t& y);
  // Takes in the last row and lifts the coarser levels; the rows not handed out yet are then
  // finished.
  void finish();

  // Working rows of the finest level's column lifting: rings of incoming rows (x, lifted
  // horizontally) and of low-pass (s) and high-pass (d) rows.
  struct Ring {
    float* plane;
    int32_t width, ns, nd;
    size_t pitch;  // floats from one ring row to the next
    const float* x;
    float* s;
    float* d;
  };

 private:
  friend ForwardRows forwardRowsIn(SimdLevel level, float* plane, int32_t width, int32_t height,
                                   int32_t levels);
  ForwardRows(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);
  void takeIn(int32_t y);  // lifts row y horizontally and runs the steps it completes

  float* plane_;
  int32_t width_, height_, levels_;
  SimdLevel simd_;
  bool streamed_ = false;  // false: no finest level to lift, the rows go to the plane
  bool finished_ = false;  // finish() has run
  int32_t nextStep_ = 1, asked_ = -1;  // the next lifting step, the last row asked for
  int32_t nextOut_ = 0;  // the next of the rows in the order they are finished
  std::vector<float> work_;
  Ring ring_{};
  // The kernels of simd_, chosen once.
  void (*liftRow_)(float* x, int32_t n, float* s, float* d) = nullptr;
  void (*step_)(const Ring&, int32_t) = nullptr;
};

// The same through callbacks: makeRow(y, row) writes row y into `row`, finishedRow(y, row), where
// given, takes each finished row.
using RowFunction = std::function<void(int32_t y, float* row)>;
void forwardDwt2D(const RowFunction& makeRow, float* plane, int32_t width, int32_t height,
                  int32_t levels, const RowFunction& finishedRow = nullptr);

// The same plane in parts run by `parallel`: the rows are made in bands side by side, each row
// lifted horizontally as it is made, so makeRow is called from several threads at once, each
// part calling its own copy of it (a row function with working memory of its own gives each
// part its own). finishedRow, where given, is called for every row, from several threads at
// once, when the finest level is done (its part of every row is final then), before the coarser
// levels.
void forwardDwt2D(const RowFunction& makeRow, float* plane, int32_t width, int32_t height,
                  int32_t levels, const ParallelParts& parallel,
                  const RowFunction& finishedRow = nullptr);

// The inverse 2-D transform with its finest level undone row by row, as the rows are asked for.
// Made on a plane of coefficients, it undoes the coarser levels in place at once; each row of the
// finest level is then finished in a few rows of working memory and handed out, so that the
// caller uses it while it is in the cache, and the plane is read once more instead of being
// rewritten twice and read back. The rows are those inverseDwt2D leaves in the plane.
class InverseRows {
 public:
  InverseRows(float* plane, int32_t width, int32_t height, int32_t levels);
  // The ring points into the working rows, which a move keeps and a copy would not.
  InverseRows(const InverseRows&) = delete;
  InverseRows& operator=(const InverseRows&) = delete;
  InverseRows(InverseRows&&) = default;
  InverseRows& operator=(InverseRows&&) = default;

  // Row y, width samples. Rows are made in order and the last few kept: y may be at most two
  // below the highest row asked for so far, and the row stays valid until one two or more above
  // it is asked for.
  const float* row(int32_t y);

  // Working rows of the finest level's column lifting: rings of low-pass (s) and high-pass (d)
  // rows and of finished rows (out), and the halves of one row (halfD right after halfS).
  struct Ring {
    const float* plane;
    int32_t width, ns, nd;
    size_t pitch;  // floats from one ring row to the next
    float* s;
    float* d;
    float* out;
    float* halfS;
    float* halfD;
  };

 private:
  friend InverseRows inverseRowsIn(SimdLevel level, float* plane, int32_t width, int32_t height,
                                   int32_t levels);
  InverseRows(float* plane, int32_t width, int32_t height, int32_t levels, SimdLevel level);

  float* plane_;
  int32_t width_;
  bool streamed_ = false;  // false: no level to undo, the plane's rows are the result
  int32_t nextStep_ = 0, made_ = 0;  // rows [0, made_) have been finished
  std::vector<float> work_;
  Ring ring_{};
  void (*step_)(const Ring&, int32_t) = nullptr;
};

}  // namespace wup
