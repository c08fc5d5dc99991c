// Micro-benchmarks of the codec stages on a 1920 x 1080 test card at quality 85: grey, colour
// with grain (full-resolution chroma) and colour without grain (half-resolution chroma).
// Reported counter "MP/s" is megapixels per second of the image (not of the padded planes).
//
// Built with -DWUP_COUNT_DECISIONS=ON the encode and decode benchmarks also report the coded
// decisions per pixel, and BM_BitCoder* replay the recorded decisions (slot and bit) through the
// range coder alone; the share of time spent outside the bit coder follows from those figures.
// That build counts every decision, so take its timings only for the coder's share.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "bench/decisions.h"
#include "bench/test_card.h"
#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"
#include "reference/coefficient_values.h"

namespace {

using wup::bench::makeTestCard;

// The codec stages below run on 1920 x 1088 instead: six halvings need sides that are multiples of
// 64, and 1088 = 17 * 64 while 1080 is not one.
constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr int kQuality = 85;

// Call it after the timing loop, since iterations() is 0 before it starts. kIsRate divides the
// total by the elapsed time.
void setMegapixels(benchmark::State& state, int64_t pixels) {
  state.counters["MP/s"] =
      benchmark::Counter(double(pixels) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

#ifdef WUP_COUNT_DECISIONS
// Coded decisions per pixel of one run of `code`.
template <class Code>
void setDecisionsPerPixel(benchmark::State& state, int64_t pixels, Code&& code) {
  // The log's count is a running total that already holds the timed iterations, so only the
  // difference belongs to this one run.
  const uint64_t before = wup::decisionLog().count;
  code();
  state.counters["decisions/px"] = double(wup::decisionLog().count - before) / double(pixels);
}
#else
// Here `code` is never called, so an ordinary build does not pay for the extra encode or decode.
template <class Code>
void setDecisionsPerPixel(benchmark::State&, int64_t, Code&&) {}
#endif

// Arguments: channels, grain.
void BM_Encode(benchmark::State& state) {
  const wup::Image img =
      makeTestCard(kWidth, kHeight, int32_t(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(wup::encodeImage(img, kQuality));
  setMegapixels(state, int64_t(img.width) * img.height);
  // Runs one more encode after the loop has ended, so it adds nothing to the measured time.
  setDecisionsPerPixel(state, int64_t(img.width) * img.height,
                       [&] { wup::encodeImage(img, kQuality); });
}
BENCHMARK(BM_Encode)
    ->ArgNames({"channels", "grain"})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const wup::Image img =
      makeTestCard(kWidth, kHeight, int32_t(state.range(0)), state.range(1) != 0);
  const wup::ByteBuffer stream = wup::encodeImage(img, kQuality);
  for (auto _ : state) benchmark::DoNotOptimize(wup::decodeImage(stream));
  setMegapixels(state, int64_t(img.width) * img.height);
  state.counters["bytes"] = double(stream.size());
  setDecisionsPerPixel(state, int64_t(img.width) * img.height, [&] { wup::decodeImage(stream); });
}
BENCHMARK(BM_Decode)
    ->ArgNames({"channels", "grain"})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);

std::vector<float> testPlane() {
  std::vector<float> plane(1920 * 1088);
  // The cast to int comes before the subtraction, which in size_t would wrap below zero. 7919 %
  // 256 is 239, an odd number, so every 256 consecutive samples take each value from -128 to 127
  // once: i = 0 gives -128, i = 1 gives 111, i = 2 gives 94.
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(int(i * 7919 % 256) - 128);
  return plane;
}

void BM_ForwardDwt2D(benchmark::State& state) {
  const std::vector<float> plane = testPlane();
  std::vector<float> p(plane.size());
  for (auto _ : state) {
    // The transform works in place, so each iteration starts from the untouched plane; otherwise
    // the second would transform coefficients. The copy is part of the measured time, but needs no
    // allocation because p already has the size.
    p = plane;
    wup::forwardDwt2D(p.data(), 1920, 1088, 6);
    benchmark::DoNotOptimize(p.data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_ForwardDwt2D)->Unit(benchmark::kMillisecond);

void BM_InverseDwt2D(benchmark::State& state) {
  const std::vector<float> plane = testPlane();
  std::vector<float> p(plane.size());
  for (auto _ : state) {
    // The input is the same synthetic pattern as in the forward benchmark, not the output of a
    // transform.
    p = plane;
    wup::inverseDwt2D(p.data(), 1920, 1088, 6);
    benchmark::DoNotOptimize(p.data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_InverseDwt2D)->Unit(benchmark::kMillisecond);

void BM_BuildSubbandLayout(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wup::buildSubbandLayout(1920, 1088, 6));
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_BuildSubbandLayout)->Unit(benchmark::kMillisecond);

// The quantised luma plane of the test card, as the coefficient coder receives it.
std::vector<int32_t> quantisedLuma(const wup::SubbandLayout& layout) {
  const wup::Image img = makeTestCard(kWidth, kHeight, 1);
  // The layout has 8 rows more than the image. They keep -128, which is what a sample of 0 becomes
  // after the offset.
  std::vector<float> plane(size_t(layout.size()), -128.0f);
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x) {
      // The two strides are separate: rows are layout.width apart in the plane and kWidth apart in
      // the image. The layout must be at least as large as the image in both directions.
      plane[size_t(y) * layout.width + x] = float(img.samples[size_t(y) * kWidth + x]) - 128.0f;
    }
  }
  wup::forwardDwt2D(plane.data(), layout.width, layout.height, layout.levels);
  std::vector<int32_t> q(plane.size());
  for (int32_t i = 0; i < layout.size(); ++i) {
    // The 11.5 is fixed here, so changing kQuality does not alter the coefficients these
    // benchmarks code.
    q[i] = wup::quantise(plane[i], 11.5f * layout.weight(i));
  }
  return q;
}

void BM_EncodeCoefficients(benchmark::State& state) {
  const wup::SubbandLayout layout = wup::buildSubbandLayout(1920, 1088, 6);
  const std::vector<int32_t> q = quantisedLuma(layout);
  for (auto _ : state) {
    // A new encoder and model per iteration make every pass code the same input from the same
    // starting state. The loop does not flush, so that step is not timed.
    wup::RangeEncoder enc;
    wup::ProbabilityModel model;
    wup::encodeCoefficients(enc, model, q.data(), layout);
    benchmark::DoNotOptimize(enc.output().data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_EncodeCoefficients)->Unit(benchmark::kMillisecond);

void BM_DecodeCoefficients(benchmark::State& state) {
  const wup::SubbandLayout layout = wup::buildSubbandLayout(1920, 1088, 6);
  const std::vector<int32_t> q = quantisedLuma(layout);
  wup::RangeEncoder enc;
  wup::ProbabilityModel encModel;
  wup::encodeCoefficients(enc, encModel, q.data(), layout);
  // Completes the stream before any decoder reads it. enc must outlive the loop, because each
  // decoder reads from its output.
  enc.flush();
  for (auto _ : state) {
    wup::RangeDecoder dec(enc.output().data(), enc.output().size());
    // The decoder's model has to start as encModel did, so it is made anew for each pass; encModel
    // itself has been through the encoding.
    wup::ProbabilityModel model;
    benchmark::DoNotOptimize(wup::decodeCoefficients(dec, model, layout));
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_DecodeCoefficients)->Unit(benchmark::kMillisecond);

void BM_PostFilter(benchmark::State& state) {
  wup::Image img = makeTestCard(1920, 1088, 3);
  for (auto _ : state) {
    // Filters in place without restoring img, so no copy is timed and later iterations work on
    // samples already filtered.
    wup::postFilter(img.samples.data(), img.width, img.height, img.channels);
    benchmark::DoNotOptimize(img.samples.data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_PostFilter)->Unit(benchmark::kMillisecond);

#ifdef WUP_COUNT_DECISIONS
// The decisions that encoding the test card codes.
std::vector<uint16_t> testCardDecisions(int32_t channels, bool withGrain) {
  const wup::Image img = makeTestCard(kWidth, kHeight, channels, withGrain);
  return wup::bench::recordDecisions([&] { wup::encodeImage(img, kQuality); });
}

void setTimePerDecision(benchmark::State& state, size_t decisions) {
  state.counters["decisions"] = double(decisions);
  // The invariant rate is decisions times iterations over time, and kInvert turns it round: 10
  // iterations of 1,000,000 decisions in 0.05 s are 2e8 per second, shown as 5 ns.
  state.counters["s/decision"] =
      benchmark::Counter(double(decisions), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void BM_BitCoderEncode(benchmark::State& state) {
  const std::vector<uint16_t> decisions =
      testCardDecisions(int32_t(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(wup::bench::encodeDecisions(decisions));
  setTimePerDecision(state, decisions.size());
}
// The same argument pairs as BM_Encode, so rows can be set against each other: 20 ms here against
// 50 ms there leaves 60% outside the bit coder.
BENCHMARK(BM_BitCoderEncode)
    ->ArgNames({"channels", "grain"})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);

void BM_BitCoderDecode(benchmark::State& state) {
  const std::vector<uint16_t> decisions =
      testCardDecisions(int32_t(state.range(0)), state.range(1) != 0);
  // Codes the decisions afresh rather than taking the image's stream, which has a header in front
  // of the coded bytes.
  const wup::ByteBuffer coded = wup::bench::encodeDecisions(decisions);
  // The recorded list supplies the slots and the number of decisions; the bits come from `coded`.
  for (auto _ : state) benchmark::DoNotOptimize(wup::bench::decodeDecisions(coded, decisions));
  setTimePerDecision(state, decisions.size());
}
BENCHMARK(BM_BitCoderDecode)
    ->ArgNames({"channels", "grain"})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
