// The photograph-like test card of the benchmarks: smooth gradients, edges and, with grain,
// fine texture. Built straight into the samples, so making it needs no memory beyond the image.
#pragma once

#include <cmath>
#include <cstdint>

#include "codec/image.h"

namespace wup::bench {

inline Image makeTestCard(int32_t width, int32_t height, int32_t channels, bool withGrain = true) {
  Image img;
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
      const float grain = withGrain ? float(noise >> 27) - 16.0f : 0.0f;
      for (int32_t c = 0; c < channels; ++c) {
        float v = base + edge * (c == 1 ? 0.5f : 1.0f) + grain + 20.0f * c * fx;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        img.samples[(size_t(y) * width + x) * channels + c] = uint8_t(v);
      }
    }
  }
  return img;
}

}  // namespace wup::bench
