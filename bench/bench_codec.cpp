// Micro-benchmarks of the codec stages on a 1920 x 1080 colour image at quality 85.
// Reported counter "MP/s" is megapixels per second of the image (not of the padded planes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "codec/image_codec.h"
#include "codec/subband_layout.h"
#include "codec/wavelet.h"

namespace {

// A photograph-like test card: smooth gradients, edges and fine texture.
wup::Image makePhoto(int32_t width, int32_t height, int32_t channels) {
  wup::Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.samples.resize(size_t(width) * height * channels);
  uint32_t noise = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525u + 1013904223u;
      const float fx = float(x) / width, fy = float(y) / height;
      const float base = 110 + 70 * std::sin(fx * 7.0f + fy * 3.0f) * std::cos(fy * 5.0f);
      const float edge = ((x / 97 + y / 61) % 2) ? 35.0f : -35.0f;
      const float grain = float(noise >> 27) - 16.0f;
      for (int32_t c = 0; c < channels; ++c) {
        float v = base + edge * (c == 1 ? 0.5f : 1.0f) + grain + 20.0f * c * fx;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        img.samples[(size_t(y) * width + x) * channels + c] = uint8_t(v);
      }
    }
  }
  return img;
}

void setMegapixels(benchmark::State& state, int64_t pixels) {
  state.counters["MP/s"] = benchmark::Counter(double(pixels) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}

void BM_Encode(benchmark::State& state) {
  const wup::Image img = makePhoto(1920, 1080, int32_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(wup::encodeImage(img, 85));
  setMegapixels(state, int64_t(img.width) * img.height);
}
BENCHMARK(BM_Encode)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const wup::Image img = makePhoto(1920, 1080, int32_t(state.range(0)));
  const wup::ByteBuffer stream = wup::encodeImage(img, 85);
  for (auto _ : state) benchmark::DoNotOptimize(wup::decodeImage(stream));
  setMegapixels(state, int64_t(img.width) * img.height);
  state.counters["bytes"] = double(stream.size());
}
BENCHMARK(BM_Decode)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_ForwardDwt2D(benchmark::State& state) {
  std::vector<float> plane(1920 * 1088);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(int(i * 7919 % 256) - 128);
  for (auto _ : state) {
    std::vector<float> p = plane;
    wup::forwardDwt2D(p.data(), 1920, 1088, 6);
    benchmark::DoNotOptimize(p.data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_ForwardDwt2D)->Unit(benchmark::kMillisecond);

void BM_InverseDwt2D(benchmark::State& state) {
  std::vector<float> plane(1920 * 1088);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = float(int(i * 7919 % 256) - 128);
  for (auto _ : state) {
    std::vector<float> p = plane;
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

void BM_PostFilter(benchmark::State& state) {
  wup::Image img = makePhoto(1920, 1088, 3);
  for (auto _ : state) {
    wup::postFilter(img.samples.data(), img.width, img.height, img.channels);
    benchmark::DoNotOptimize(img.samples.data());
  }
  setMegapixels(state, 1920 * 1088);
}
BENCHMARK(BM_PostFilter)->Unit(benchmark::kMillisecond);

}  // namespace
