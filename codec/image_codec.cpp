#include "codec/image_codec.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "codec/codec_context.h"
#include "codec/decision_queue.h"
#include "codec/format.h"
#include "codec/image_kernels.h"
#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"
#include "codec/testing.h"

namespace wup {

namespace {

constexpr float kDetailThreshold = 10.0f;

}  // namespace

// The padded image is never built: rows and columns past the input read as black pixels, which
// is what padding with zero bytes gives.

// Terms that involve only padding are 0 and are skipped: adding 0 leaves the sum as it is, and
// the others are added in the same order.
//
// The double-precision sum is formed in parallel lanes where that gives the same result. Every
// term is a multiple of 2^-25 below 2^9: grey values k / 3 are (from 1/3 on their last bit is
// worth at least 2^-25), and so are their differences and the sums of two, rounded to single
// precision or not. While the running total stays below 2^28, every partial sum in any order is
// such a multiple below 2^28 and therefore exact in double precision, so the order of the
// additions does not matter; from the first row where that is no longer certain, the terms are
// added one by one in order.
namespace {

// The rows of the detail terms: pixel values of each image row (by `values(pixels, w, out)`)
// with one black padding pixel behind them, all black below the image, and each row from the
// second on taken in with the row above by `add(cur, prev, lastCol)`, the terms of columns
// [1, lastCol]. Terms that involve only padding are left out. Stops after a row where `done()`
// holds. Only the rows from yBegin (at least 1) to before yEnd, where given, are taken in.
template <class T, class Values, class Add, class Done>
void detailRows(const ImageView& img, Values&& values, Add&& add, Done&& done,
                int32_t yBegin = 1, int32_t yEnd = INT32_MAX) {
  const int32_t w = img.width, h = img.height;
  const int32_t lastRow = std::min(paddedSize(h) - 1, h), lastCol = std::min(paddedSize(w) - 1, w);
  std::vector<T> prev(size_t(w) + 1, T(0)), cur(size_t(w) + 1, T(0));
  if (yBegin - 1 < h) values(img.samples + size_t(yBegin - 1) * w * 3, w, prev.data());
  for (int32_t y = yBegin; y <= lastRow && y < yEnd && !done(); ++y) {
    if (y < h) {
      values(img.samples + size_t(y) * w * 3, w, cur.data());
    } else {
      std::fill(cur.begin(), cur.end(), T(0));
    }
    add(cur.data(), prev.data(), lastCol);
    std::swap(cur, prev);
  }
}

// The sum of the detail terms, row by row; stops early after a row where `enough(sum)` holds.
template <class Enough>
double detailSum(const ImageView& img, SimdLevel level, Enough&& enough) {
  const ImageKernels& kernels = imageKernels(level);
  std::vector<float> terms(size_t(img.width) + 1);
  constexpr double kExactLimit = 268435456.0;  // 2^28
  double sum = 0.0;
  const auto add = [&](const float* cur, const float* prev, int32_t lastCol) {
    const double exactSum = kernels.detailTerms(cur, prev, lastCol, terms.data());
    if (sum + 2.0 * 255.0 * lastCol < kExactLimit) {
      sum += exactSum;
    } else {
      for (int32_t x = 1; x <= lastCol; ++x) sum += double(terms[x]);
    }
  };
  detailRows<float>(img, kernels.greyValues, add, [&] { return enough(sum); });
  return sum;
}

int64_t detailTermCount(const ImageView& img) {
  return 2 * int64_t(paddedSize(img.width) - 1) * (paddedSize(img.height) - 1);  // two per pixel
}

float meanOf(double sum, int64_t count) { return count <= 0 ? 0.0f : float(sum / double(count)); }

}  // namespace

float detailMeasure(const ImageView& img) { return detailMeasure(img, bestSimdLevel()); }

float detailMeasure(const ImageView& img, SimdLevel level) {
  return meanOf(detailSum(img, level, [](double) { return false; }), detailTermCount(img));
}

namespace {

// The detail sum of exact grey values, times three: the same terms, from the integer sums
// R + G + B of the pixels. Stops early after a row where `enough(sum)` holds.
template <class Enough>
uint64_t tripledDetailSum(const ImageView& img, SimdLevel level, Enough&& enough) {
  const ImageKernels& kernels = imageKernels(level);
  uint64_t sum = 0;
  const auto add = [&](const uint16_t* cur, const uint16_t* prev, int32_t lastCol) {
    sum += kernels.detailSumOf(cur, prev, lastCol);
  };
  detailRows<uint16_t>(img, kernels.greySums, add, [&] { return enough(sum); });
  return sum;
}

// The same sum in bands of rows side by side. Integers add up alike in any order; a band that
// finds the bands done so far `enough` is skipped, which leaves a sum that is enough as well.
constexpr int32_t kDetailBandRows = 64;
template <class Enough>
uint64_t tripledDetailSum(const ImageView& img, SimdLevel level, Enough&& enough,
                          const ParallelParts& parallel) {
  const ImageKernels& kernels = imageKernels(level);
  const int32_t rows = std::min(paddedSize(img.height) - 1, img.height);  // rows 1 .. rows
  std::atomic<uint64_t> total{0};
  parallel((rows + kDetailBandRows - 1) / kDetailBandRows, [&](int32_t i) {
    if (enough(total.load())) return;
    uint64_t sum = 0;
    const auto add = [&](const uint16_t* cur, const uint16_t* prev, int32_t lastCol) {
      sum += kernels.detailSumOf(cur, prev, lastCol);
    };
    const int32_t y0 = 1 + i * kDetailBandRows;
    detailRows<uint16_t>(img, kernels.greySums, add, [] { return false; }, y0,
                         y0 + kDetailBandRows);
    total += sum;
  });
  return total.load();
}

// The terms are never negative, so the sum only grows: once the mean of the rows so far is
// above the threshold, so is the whole image's, and the rest need not be read.
//
// The measure is first taken from exact grey values, in integers and at a fraction of the cost.
// The measure itself rounds each grey value (by at most 2^-17, as they lie below 256), each
// difference and each term, so that a term lies within 2^-14 of its exact value, and the mean
// of the terms too; adding them one by one in double precision (once the sum may be inexact)
// moves the mean by less than count * 2^-44. An exact mean beyond the threshold by more than
// the margin below therefore gives the measure's answer; only one closer takes the measure.
//
// detailAbove with the integer sum in bands run by `parallel` where given: the same answer.
bool detailAbove(const ImageView& img, float threshold, SimdLevel level,
                 const ParallelParts* parallel) {
  const int64_t count = detailTermCount(img);
  const auto above = [count, threshold](double sum) { return meanOf(sum, count) > threshold; };
  if (count > 0) {
    const double margin = 0x1p-10 + double(count) * 0x1p-43;
    const double thirds = 3.0 * double(count);
    const auto surelyAbove = [&](uint64_t tripled) {
      return double(tripled) / thirds > double(threshold) + margin;
    };
    const uint64_t tripled = parallel != nullptr
                                 ? tripledDetailSum(img, level, surelyAbove, *parallel)
                                 : tripledDetailSum(img, level, surelyAbove);
    if (surelyAbove(tripled)) return true;
    if (double(tripled) / thirds < double(threshold) - margin) return false;
  }
  return above(detailSum(img, level, above));
}

}  // namespace

bool detailAbove(const ImageView& img, float threshold) {
  return detailAbove(img, threshold, bestSimdLevel());
}

bool detailAbove(const ImageView& img, float threshold, SimdLevel level) {
  return detailAbove(img, threshold, level, nullptr);
}

namespace {

// Row y of a full-resolution plane of the padded image, wp samples.
template <Transform T>
void colourRow(const ImageView& img, const ImageKernels& kernels, int32_t y, int32_t wp,
               float* out) {
  const uint8_t black[3] = {0, 0, 0};
  int32_t x = 0;
  if (y < img.height) {
    x = img.width;
    kernels.transformRow[int(T)](img.samples + size_t(y) * img.width * 3, x, out);
  }
  if (x < wp) {
    kernels.transformRow[int(T)](black, 1, out + x);
    std::fill(out + x + 1, out + wp, out[x]);
  }
}

template <Transform T>
RowFunction colourRows(const ImageView& img, const ImageKernels& kernels, int32_t wp) {
  return [&img, &kernels, wp](int32_t y, float* row) { colourRow<T>(img, kernels, y, wp, row); };
}

// Row y of the grey plane of the padded image, wp samples.
void greyRow(const ImageView& img, const ImageKernels& kernels, int32_t y, int32_t wp,
             float* out) {
  const float black = 0.0f - kSampleOffset;
  int32_t x = 0;
  if (y < img.height) {
    x = img.width;
    kernels.greySamples(img.samples + size_t(y) * img.width, x, out);
  }
  std::fill(out + x, out + wp, black);
}

// Half-resolution chroma straight from the image: each sample is the mean of a 2 x 2 block of
// the full-resolution plane, added in raster order starting from 0 (padded sizes are even, so
// every block is complete). Only two full-resolution rows exist at a time.
template <Transform T>
class HalfColourRows {
 public:
  HalfColourRows(const ImageView& img, const ImageKernels& kernels, int32_t wp)
      : img_(img), kernels_(kernels), wp_(wp), rows_(2 * size_t(wp)) {}

  void operator()(int32_t y, float* out) {
    float* r0 = rows_.data();
    float* r1 = r0 + wp_;
    colourRow<T>(img_, kernels_, 2 * y, wp_, r0);
    colourRow<T>(img_, kernels_, 2 * y + 1, wp_, r1);
    kernels_.blockMeans(r0, r1, chromaSize(wp_, false), out);
  }

 private:
  const ImageView& img_;
  const ImageKernels& kernels_;
  int32_t wp_;
  std::vector<float> rows_;
};

// The post-filter row by row: each row of the padded image is made once by
// `convert(y, bytes)` (paddedWidth * channels bytes) into a ring of three rows, and the filtered
// row, cropped to width * channels bytes, goes to row y of `out`. Every filter window reads
// unfiltered rows, as filtering the whole image at once would. A padded row is taken into the
// ring before the output row of the same number is written, so `out` may be the storage the
// rows come from when the sizes are equal.
//
// Output rows [yBegin, yEnd) only, where given (the rest of `out` is left alone): a band takes the
// padded row above it into the ring too, so that bands filtered apart give the bytes the whole
// image does, as long as `out` is not where the rows come from.
template <class Convert>
void filterRows(int32_t width, int32_t height, int32_t paddedWidth, int32_t paddedHeight,
                int32_t channels, SimdLevel level, Convert&& convert, uint8_t* out,
                bool smooth = true, int32_t yBegin = 0, int32_t yEnd = -1) {
  const auto filterRow = imageKernels(level).filterRow;
  const int32_t c = channels, stride = paddedWidth * c, outBytes = width * c;
  const bool filter = smooth && paddedWidth >= 3 && paddedHeight >= 3;
  FilterScratch scratch(filter ? size_t(stride) : 0);
  std::vector<uint8_t> ring(3 * size_t(stride));
  auto rowOf = [&](int32_t y) { return ring.data() + size_t(y % 3) * stride; };
  const int32_t end = std::min(stride - c, outBytes);
  if (yEnd < 0) yEnd = height;
  out += int64_t(yBegin) * outBytes;
  int32_t converted = std::max(0, yBegin - 1);  // rows before `converted` are not needed or done
  for (int32_t y = yBegin; y < yEnd; ++y, out += outBytes) {
    for (const int32_t need = std::min(y + 2, paddedHeight); converted < need; ++converted) {
      convert(converted, rowOf(converted));
    }
    const uint8_t* row = rowOf(y);
    if (filter && y > 0 && y < paddedHeight - 1) {
      // The filter writes samples [c, end); the first pixel and the samples from end on stay.
      std::memcpy(out, row, size_t(c));
      std::memcpy(out + end, row + end, size_t(outBytes - end));
      filterRow(rowOf(y - 1), row, rowOf(y + 1), out, stride, c, end, scratch);
    } else {
      std::memcpy(out, row, size_t(outBytes));
    }
  }
}

// The decoded image from the rows of the padded one: the padded byte image is never stored
// whole.
template <class Convert>
Image assembleOutput(int32_t width, int32_t height, int32_t paddedWidth, int32_t paddedHeight,
                     int32_t channels, Convert&& convert, bool smooth = true) {
  Image result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  resizeEmptyForImage(result.samples, size_t(width) * channels * height);
  filterRows(width, height, paddedWidth, paddedHeight, channels, bestSimdLevel(), convert,
             result.samples.data(), smooth);
  return result;
}

// Where the image ends inside a block of k pixels, the block's reduced pixel is partly padding.
// Padding that continues the picture leaves it as it is; black padding pulls it far from its
// neighbour, and it then repeats the last whole block's instead (the image's own nearest values).
// Which padding a stream has shows in the luma: the outermost line, where it lies wholly in the
// padding, is black; where there is no such line, a step to the last line of the image more
// than twice the one before it.
struct PartialEdges {
  bool column = false, row = false;
};

// Whether the last of `n` lines of the image, of a plane of `lines` lines, looks pulled away by
// black padding; line(i, j) is sample j of line i, `length` samples a line.
template <class Line>
bool blackPadded(int32_t n, int32_t lines, int32_t length, Line&& line) {
  constexpr double kNearBlack = 8.0 - double(kSampleOffset);
  const auto mean = [&](auto&& f) {
    double sum = 0.0;
    for (int32_t j = 0; j < length; ++j) sum += f(j);
    return sum / length;
  };
  if (lines > n) return mean([&](int32_t j) { return line(lines - 1, j); }) < kNearBlack;
  if (n < 3) return false;
  const auto step = [&](int32_t i) {
    return mean([&](int32_t j) { return std::fabs(line(i, j) - line(i - 1, j)); });
  };
  return step(n - 1) > 2.0 * step(n - 2) + 2.0;
}

PartialEdges paddedEdges(const ReducedPlane& luma, int32_t width, int32_t height,
                         bool partialColumn, bool partialRow) {
  const float* s = luma.samples.data();
  const auto at = [&](int32_t x, int32_t y) { return double(s[size_t(y) * luma.width + x]); };
  PartialEdges e;
  // A line repeats the one before it, where there is one.
  e.column = partialColumn && width >= 2 &&
             blackPadded(width, luma.width, height, [&](int32_t x, int32_t y) { return at(x, y); });
  e.row = partialRow && height >= 2 &&
          blackPadded(height, luma.height, width, [&](int32_t y, int32_t x) { return at(x, y); });
  return e;
}

void repeatPartialEdges(ReducedPlane& p, int32_t width, int32_t height, PartialEdges e) {
  float* s = p.samples.data();
  if (e.column) {
    for (int32_t y = 0; y < p.height; ++y) {
      s[size_t(y) * p.width + width - 1] = s[size_t(y) * p.width + width - 2];
    }
  }
  if (e.row) {
    std::copy_n(s + size_t(height - 2) * p.width, p.width, s + size_t(height - 1) * p.width);
  }
}

// decodeImage with reduce = 2^kept, kept >= 1: every plane stops its inverse transform `kept`
// levels early (half-resolution chroma one level fewer, which brings it to the luma's reduced
// size), and the reduced planes are converted to bytes like full ones.
// Reduced pixel i stands for the block of pixels k i .. k i + k - 1, centred at k i + (k - 1) / 2,
// as a box reduction's would; a luma low-pass sample lies at k i, a half-resolution chroma one
// (whose samples lie between two pixels) at k i + 1/2. Each plane is moved the rest of the way.
// No post-filter: the reduction averages away the artefacts it smooths, and the reduced images
// come out a little closer to box-reduced full decodes without it.
template <class NoteEnd>
Image decodeReduced(const StreamGeometry& g, RangeDecoder& dec, ProbabilityModel& model,
                    bool colour, bool fullChroma, int32_t kept, NoteEnd&& noteEnd) {
  const int32_t k = int32_t(1) << kept;
  const int32_t width = (g.width + k - 1) / k, height = (g.height + k - 1) / k;
  const float lumaShift = float(k - 1) / float(2 * k);
  ReducedPlane first =
      decodePlaneReduced(dec, model, g.paddedWidth, g.paddedHeight, g.step, kept, lumaShift);
  const PartialEdges padded =
      paddedEdges(first, width, height, g.width % k != 0, g.height % k != 0);
  const auto edges = [&](ReducedPlane& p) { repeatPartialEdges(p, width, height, padded); };
  edges(first);
  const int32_t w = first.width, h = first.height;
  const ImageKernels& kernels = imageKernels();
  if (!colour) {
    noteEnd();
    return assembleOutput(
        width, height, w, h, 1,
        [&](int32_t y, uint8_t* bytes) {
          kernels.greyToBytes(first.samples.data() + size_t(y) * w, bytes, w);
        },
        /*smooth=*/false);
  }
  const int32_t cw = chromaSize(g.paddedWidth, fullChroma);
  const int32_t ch = chromaSize(g.paddedHeight, fullChroma);
  const int32_t chromaKept = fullChroma ? kept : kept - 1;
  const float chromaShift = fullChroma ? lumaShift : float(k - 2) / float(2 * k);
  ReducedPlane cb = decodePlaneReduced(dec, model, cw, ch, g.step, chromaKept, chromaShift);
  ReducedPlane cr = decodePlaneReduced(dec, model, cw, ch, g.step, chromaKept, chromaShift);
  noteEnd();
  edges(cb);
  edges(cr);
  return assembleOutput(
      width, height, w, h, 3,
      [&](int32_t y, uint8_t* bytes) {
        const size_t row = size_t(y) * w;
        kernels.colourToBytes(first.samples.data() + row, cb.samples.data() + row,
                              cr.samples.data() + row, bytes, w);
      },
      /*smooth=*/false);
}

}  // namespace

void checkWorkingMemory(int64_t pixels, double bytesPerPixel) {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return;  // unknown: let the allocator decide
  if (double(pixels) * bytesPerPixel > double(pages) * double(pageSize)) {
    throw std::bad_alloc();
  }
}

void checkEncodable(const ImageView& image) {
  if (image.width < 1 || image.height < 1) throw std::runtime_error(kErrEncodeBadSize);
  if (image.channels != 1 && image.channels != 3) throw std::runtime_error(kErrEncodeBadChannels);
  if (!paddedSizeFits(image.width, image.height)) throw std::runtime_error(kErrEncodeBadSize);
  if (image.sampleCount != size_t(image.width) * image.height * image.channels) {
    throw std::runtime_error(kErrEncodeBadSize);
  }
}

namespace {

// A plane of the stream: its size and where its rows come from.
struct PlaneSource {
  RowFunction makeRow;
  int32_t width, height;
};

// Planes one at a time on the calling thread, into one buffer. Not cleared: the transform
// writes all of its samples.
void encodePlanesHere(RangeEncoder& enc, ProbabilityModel& model,
                      const std::vector<PlaneSource>& planes, size_t n, float step) {
  FloatPlane plane(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  CoderScratch scratch;
  for (const PlaneSource& p : planes) {
    encodePlane(enc, model, p.makeRow, plane.get(), p.width, p.height, step, scratch);
  }
}

// Working memory of one plane at a time: a worker takes a lane for a plane and gives it back
// for the next, so that (as on one thread) later planes find their pages in place; there are no
// more lanes than planes worked on at once. Lanes are made for the largest plane; the transform
// writes, and the pages take, only what a smaller one needs.
class PlaneLanes {
 public:
  struct Lane {
    FloatPlane plane;
    CoderScratch scratch;
  };
  explicit PlaneLanes(size_t samples) : samples_(samples) {}

  Lane* take() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        Lane* lane = free_.back();
        free_.pop_back();
        return lane;
      }
    }
    auto lane = std::make_unique<Lane>();
    lane->plane = FloatPlane(samples_, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
    const std::lock_guard<std::mutex> lock(mutex_);
    lanes_.push_back(std::move(lane));
    return lanes_.back().get();
  }
  void give(Lane* lane) {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(lane);
  }

 private:
  size_t samples_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<Lane*> free_;
};

// Every plane's rows made, transformed and quantised in parts on all the workers, its passes on
// one, its decisions recorded. The first plane (the luma, the largest and the one whose passes
// take longest) goes first on every worker; the others start when its passes do, and run beside
// them. This thread range-codes the decisions in stream order as they come, a plane's as soon as
// the planes before it are done.
void encodePlanesSideBySide(RangeEncoder& enc, ProbabilityModel& model,
                            const std::vector<PlaneSource>& planes, size_t n, float step,
                            ThreadPool& workers) {
  std::vector<DecisionQueue> queues(planes.size());
  PlaneLanes lanes(n);
  // One worker gains nothing from parts: the transform in parts sweeps the plane's memory once
  // more than the one that lifts the finest level as its rows come in.
  const ParallelParts partsOnWorkers = partsOn(workers);
  const ParallelParts* parts = workers.workers() > 1 ? &partsOnWorkers : nullptr;
  TaskGroup group(workers);
  std::function<void(size_t)> start;
  const auto startTheRest = [&start, &planes] {
    for (size_t i = 1; i < planes.size(); ++i) start(i);
  };
  start = [&](size_t i) {
    group.run([&planes, &queues, &lanes, parts, &startTheRest, i, step] {
      const PlaneSource& p = planes[i];
      bool restStarted = i > 0;
      const std::function<void()> quantised = [&] {
        if (!restStarted) startTheRest();
        restStarted = true;
      };
      try {
        PlaneLanes::Lane* lane = lanes.take();
        DecisionRecorder out(queues[i]);
        recordPlane(out, p.makeRow, lane->plane.get(), p.width, p.height, step, lane->scratch,
                    parts, quantised);
        lanes.give(lane);
        out.finish();
      } catch (...) {
        queues[i].close(std::current_exception());
        quantised();  // the queues of the others must close too
        throw;
      }
    });
  };
  start(0);
  // With a single worker, this thread makes a later plane itself while it has no decisions to
  // code, instead of waiting for the worker to get to it after the first plane. With more,
  // the range coder is what the others wait for, and it takes on nothing else.
  const bool helps = workers.workers() == 1;
  DecisionQueue::Block block;
  size_t count = 0;
  for (DecisionQueue& q : queues) {
    for (;;) {
      if (helps) {
        const DecisionQueue::Got got = q.tryPop(block, count);
        if (got == DecisionQueue::Got::kEnd) break;
        if (got == DecisionQueue::Got::kNothingYet) {
          if (workers.runOne()) continue;
          if (!q.pop(block, count)) break;
        }
      } else if (!q.pop(block, count)) {
        break;
      }
      const uint16_t* d = block.data();
      for (size_t k = 0; k < count; ++k) enc.encodeBit(model, d[k] >> 1, d[k] & 1);
      q.recycle(std::move(block));
    }
  }
  group.wait();
}

}  // namespace

ByteBuffer encodeImage(const ImageView& image, int32_t quality) {
  CodecContext context(1);
  return encodeImage(image, quality, context);
}

ByteBuffer encodeImage(const ImageView& image, int32_t quality, CodecContext& context) {
  const BufferScope scope(&context.buffers());
  checkEncodable(image);

  const int32_t wp = paddedSize(image.width), hp = paddedSize(image.height);
  checkWorkingMemory(int64_t(wp) * hp, context.threads() > 1 ? kWorkingBytesPerPixelSideBySide
                                                              : kWorkingBytesPerPixel);
  const int32_t qc = clampQuality(quality);
  const float step = quantiserStep(qc);
  const size_t n = size_t(wp) * hp;
  const bool colour = image.channels == 3;
  const ParallelParts parts = partsOn(context.workers());
  const bool fullChroma = colour && detailAbove(image, kDetailThreshold, bestSimdLevel(),
                                                context.threads() > 1 ? &parts : nullptr);

  // Room for a stream as large as the raw samples, and never less than kStreamRoom: address
  // space only until written, it spares the copies of a growing buffer, and a block that large
  // the heap maps from the system and gives back when freed (one below its mapping threshold,
  // at most 32 MiB, it would keep for the thread after the call). The stream is copied out at
  // its size at the end.
  constexpr size_t kStreamRoom = size_t(64) << 20;
  ByteBuffer room;
  room.reserve(std::max(kStreamRoom, kHeaderSize + n * image.channels));
  ProbabilityModel model;
  RangeEncoder enc = startStream(std::move(room), image.width, image.height, qc, image.channels,
                                 fullChroma, model);

  // Each plane's rows are made from the image as its transform takes them in.
  const ImageKernels& kernels = imageKernels();
  std::vector<PlaneSource> planes;
  if (!colour) {
    planes.push_back(
        {[&](int32_t y, float* row) { greyRow(image, kernels, y, wp, row); }, wp, hp});
  } else {
    planes.push_back({colourRows<Transform::kLuma>(image, kernels, wp), wp, hp});
    const int32_t cw = chromaSize(wp, fullChroma), ch = chromaSize(hp, fullChroma);
    if (fullChroma) {
      planes.push_back({colourRows<Transform::kBlueDifference>(image, kernels, wp), cw, ch});
      planes.push_back({colourRows<Transform::kRedDifference>(image, kernels, wp), cw, ch});
    } else {
      planes.push_back({HalfColourRows<Transform::kBlueDifference>(image, kernels, wp), cw, ch});
      planes.push_back({HalfColourRows<Transform::kRedDifference>(image, kernels, wp), cw, ch});
    }
  }
  if (context.threads() > 1) {
    encodePlanesSideBySide(enc, model, planes, n, step, context.workers());
  } else {
    encodePlanesHere(enc, model, planes, n, step);
  }
  enc.flush();
  const ByteBuffer& stream = enc.output();
  return ByteBuffer(stream.begin(), stream.end());
}

Image decodeImage(const ByteBuffer& stream) { return decodeImage(stream.data(), stream.size()); }

Image decodeImage(const uint8_t* data, size_t size) {
  DecodeReport ignored;
  return decodeImage(data, size, ignored, 1);
}

Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report) {
  return decodeImage(data, size, report, 1);
}

Image decodeImage(const uint8_t* data, size_t size, int32_t reduce) {
  DecodeReport ignored;
  return decodeImage(data, size, ignored, reduce);
}

namespace {

// An image fewer than this many blocks of k pixels across is reduced from its full decode: the
// padding around it, black in the reference encoder's streams, reaches far into so few low-pass
// samples, and decoding it whole costs little.
constexpr int32_t kFewBlocks = 4;

// The mean of each k x k block of the image (of the part inside it, at its right and bottom
// edges), rounded to the nearest integer.
Image boxReduced(const Image& full, int32_t k) {
  Image r;
  r.width = (full.width + k - 1) / k;
  r.height = (full.height + k - 1) / k;
  r.channels = full.channels;
  r.samples.resize(size_t(r.width) * r.height * r.channels);
  const int32_t c = full.channels;
  for (int32_t y = 0; y < r.height; ++y) {
    for (int32_t x = 0; x < r.width; ++x) {
      const int32_t y1 = std::min(full.height, (y + 1) * k), x1 = std::min(full.width, (x + 1) * k);
      const uint32_t n = uint32_t((y1 - y * k) * (x1 - x * k));
      for (int32_t ch = 0; ch < c; ++ch) {
        uint32_t sum = 0;
        for (int32_t v = y * k; v < y1; ++v) {
          for (int32_t u = x * k; u < x1; ++u) sum += full.samples[(size_t(v) * full.width + u) * c + ch];
        }
        r.samples[(size_t(y) * r.width + x) * c + ch] = uint8_t((sum + n / 2) / n);
      }
    }
  }
  return r;
}

// The number of finest levels a reduce leaves undone.
int32_t reduceLevels(int32_t reduce, int32_t levels) {
  if (reduce < 1 || (reduce & (reduce - 1)) != 0) throw std::runtime_error(kErrReduceNotPowerOfTwo);
  int32_t kept = 0;
  while ((int32_t(1) << kept) < reduce) ++kept;
  if (kept > levels) throw std::runtime_error(kErrReduceBeyondLevels);
  return kept;
}

}  // namespace

int32_t maxReduce(const uint8_t* data, size_t size) {
  const StreamGeometry g = readStreamGeometry(data, size);
  return int32_t(1) << waveletLevels(g.paddedWidth, g.paddedHeight);
}

namespace {

// The planes finish their last transform level row by row as the output takes the rows, on the
// calling thread.
Image decodePlanesHere(RangeDecoder& dec, ProbabilityModel& model, const StreamGeometry& g,
                       bool colour, bool fullChroma, const std::function<void()>& noteEnd) {
  const int32_t width = g.width, height = g.height, wp = g.paddedWidth, hp = g.paddedHeight;
  const float step = g.step;
  PlaneRows first = decodePlaneRows(dec, model, wp, hp, step);
  const ImageKernels& kernels = imageKernels();
  if (!colour) {
    noteEnd();
    return assembleOutput(width, height, wp, hp, 1, [&](int32_t y, uint8_t* bytes) {
      kernels.greyToBytes(first.rows.row(y), bytes, wp);
    });
  }
  if (fullChroma) {
    PlaneRows cb = decodePlaneRows(dec, model, wp, hp, step);
    PlaneRows cr = decodePlaneRows(dec, model, wp, hp, step);
    noteEnd();
    return assembleOutput(width, height, wp, hp, 3, [&](int32_t y, uint8_t* bytes) {
      kernels.colourToBytes(first.rows.row(y), cb.rows.row(y), cr.rows.row(y), bytes, wp);
    });
  }
  const int32_t cw = chromaSize(wp, false), ch = chromaSize(hp, false);
  PlaneRows cb = decodePlaneRows(dec, model, cw, ch, step);
  PlaneRows cr = decodePlaneRows(dec, model, cw, ch, step);
  noteEnd();
  const ChromaUpsampler upsample(wp, cw, ch);
  std::vector<float> u(static_cast<size_t>(wp)), v(static_cast<size_t>(wp));
  return assembleOutput(width, height, wp, hp, 3, [&](int32_t y, uint8_t* bytes) {
    const ChromaTap tap = upsample.rowTap(y);  // i1 is i0 or the row after it
    const float* cb0 = cb.rows.row(tap.i0);
    const float* cr0 = cr.rows.row(tap.i0);
    upsample.row(tap, cb0, cb.rows.row(tap.i1), cr0, cr.rows.row(tap.i1), u.data(), v.data(),
                 kernels);
    kernels.colourToBytes(first.rows.row(y), u.data(), v.data(), bytes, wp);
  });
}

// Output rows per band of the threaded decoder's last stage. Bands are fixed by the image alone;
// each makes the padded row above it once more.
constexpr int32_t kBandRows = 64;

// Coefficients decoded in stream order on the calling thread (the passes only), each plane's
// dequantisation and inverse transform on the workers (in parts of itself) as soon as they are
// in; then colour conversion,
// upsampling and post-filter in bands of rows side by side.
Image decodePlanesSideBySide(RangeDecoder& dec, ProbabilityModel& model, const StreamGeometry& g,
                             bool colour, bool fullChroma, const std::function<void()>& noteEnd,
                             ThreadPool& workers) {
  const int32_t width = g.width, height = g.height, wp = g.paddedWidth, hp = g.paddedHeight;
  const int32_t cw = chromaSize(wp, fullChroma), ch = chromaSize(hp, fullChroma);
  struct Size {
    int32_t w, h;
  };
  std::vector<Size> sizes{{wp, hp}};
  if (colour) sizes.insert(sizes.end(), {{cw, ch}, {cw, ch}});
  std::vector<FloatPlane> planes(sizes.size());
  std::vector<SignificantPlane> coded(sizes.size());
  // A plane's transform in strips and bands on the workers too.
  const ParallelParts parts = partsOn(workers);
  TaskGroup group(workers);
  for (size_t i = 0; i < sizes.size(); ++i) {
    coded[i] = decodePlaneSignificant(dec, model, sizes[i].w, sizes[i].h, g.step);
    group.run([&planes, &coded, &sizes, &parts, i] {
      const Size s = sizes[i];
      planes[i] = dequantisedPlane(std::move(coded[i]), parts);
      inverseDwt2D(planes[i].get(), s.w, s.h, waveletLevels(s.w, s.h), parts);
    });
  }
  noteEnd();
  group.wait();

  const int32_t channels = colour ? 3 : 1;
  Image result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  resizeEmptyForImage(result.samples, size_t(width) * channels * height);
  const ImageKernels& kernels = imageKernels();
  const float* luma = planes[0].get();
  const float* cb = colour ? planes[1].get() : nullptr;
  const float* cr = colour ? planes[2].get() : nullptr;
  const ChromaUpsampler upsample(wp, cw, ch);
  const auto rowOf = [](const float* plane, int32_t w, int32_t y) { return plane + int64_t(y) * w; };
  uint8_t* out = result.samples.data();
  const auto band = [&, out](int32_t y0, int32_t y1) {
    const auto filter = [&](auto&& convert) {
      filterRows(width, height, wp, hp, channels, bestSimdLevel(), convert, out, true, y0, y1);
    };
    if (!colour) {
      filter([&](int32_t y, uint8_t* bytes) { kernels.greyToBytes(rowOf(luma, wp, y), bytes, wp); });
    } else if (fullChroma) {
      filter([&](int32_t y, uint8_t* bytes) {
        kernels.colourToBytes(rowOf(luma, wp, y), rowOf(cb, wp, y), rowOf(cr, wp, y), bytes, wp);
      });
    } else {
      std::vector<float> u(static_cast<size_t>(wp)), v(static_cast<size_t>(wp));
      filter([&](int32_t y, uint8_t* bytes) {
        const ChromaTap tap = upsample.rowTap(y);
        upsample.row(tap, rowOf(cb, cw, tap.i0), rowOf(cb, cw, tap.i1), rowOf(cr, cw, tap.i0),
                     rowOf(cr, cw, tap.i1), u.data(), v.data(), kernels);
        kernels.colourToBytes(rowOf(luma, wp, y), u.data(), v.data(), bytes, wp);
      });
    }
  };
  for (int32_t y0 = 0; y0 < height; y0 += kBandRows) {
    const int32_t y1 = std::min(height, y0 + kBandRows);
    group.run([&band, y0, y1] { band(y0, y1); });
  }
  group.wait();
  return result;
}

}  // namespace

Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report, int32_t reduce) {
  CodecContext context(1);
  return decodeImage(data, size, report, reduce, context);
}

Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report, int32_t reduce,
                  CodecContext& context) {
  const StreamGeometry g = readStreamGeometry(data, size);
  const int32_t kept = reduceLevels(reduce, waveletLevels(g.paddedWidth, g.paddedHeight));
  checkWorkingMemory(int64_t(g.paddedWidth) * g.paddedHeight);
  if (kept > 0 && std::min(g.width, g.height) < kFewBlocks * reduce) {
    return boxReduced(decodeImage(data, size, report, 1, context), reduce);
  }
  const BufferScope scope(&context.buffers());

  report.truncated = false;
  RangeDecoder dec(data + kHeaderSize, size - kHeaderSize, report.stopWhenTruncated);
  ProbabilityModel model;
  const bool colour = dec.decodeBit(model, kSlotColourFlag);
  const bool fullChroma = colour && dec.decodeBit(model, kSlotChromaFlag);
  const size_t payload = size - kHeaderSize;
  // The encoder's flush writes every byte the decoder asks for, so only a stream cut short is
  // read past its end.
  const std::function<void()> noteEnd = [&] { report.truncated = dec.position() > payload; };
  if (kept > 0) return decodeReduced(g, dec, model, colour, fullChroma, kept, noteEnd);
  if (context.threads() > 1) {
    return decodePlanesSideBySide(dec, model, g, colour, fullChroma, noteEnd, context.workers());
  }
  return decodePlanesHere(dec, model, g, colour, fullChroma, noteEnd);
}

void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels) {
  postFilter(samples, width, height, channels, bestSimdLevel());
}

void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels,
                SimdLevel level) {
  const size_t stride = size_t(width) * channels;
  filterRows(width, height, width, height, channels, level,
             [&](int32_t y, uint8_t* bytes) { std::memcpy(bytes, samples + y * stride, stride); },
             samples);
}

}  // namespace wup
