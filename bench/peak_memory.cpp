// Peak resident memory of one encodeImage or decodeImage call, per pixel of the image.
//
//   wup_peak_memory encode WIDTH HEIGHT CHANNELS smooth|grain [QUALITY [OUT.wup]]
//   wup_peak_memory decode IN.wup
//
// Run one call per process: the figure is the process's peak (getrusage), which includes the
// input image, the output and whatever the runtime itself holds (a few megabytes).
// "smooth" images choose half-resolution chroma, "grain" images full resolution.
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "codec/image_codec.h"

namespace {

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Built straight into the samples, so that making it needs no memory beyond the image.
wup::Image makeImage(int32_t width, int32_t height, int32_t channels, bool grain) {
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
      const float g = grain ? float(noise >> 27) - 16.0f : 0.0f;
      for (int32_t c = 0; c < channels; ++c) {
        float v = base + edge * (c == 1 ? 0.5f : 1.0f) + g + 20.0f * c * fx;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        img.samples[(size_t(y) * width + x) * channels + c] = uint8_t(v);
      }
    }
  }
  return img;
}

void report(const char* what, int64_t pixels, long before) {
  const long peak = peakKilobytes();
  std::printf("%s: %lld pixels, peak %ld KiB (%ld KiB before the call), %.2f bytes/pixel\n", what,
              (long long)pixels, peak, before, double(peak) * 1024.0 / double(pixels));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "encode") == 0) {
    const int32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]), c = std::atoi(argv[4]);
    const bool grain = std::strcmp(argv[5], "grain") == 0;
    const int quality = argc >= 7 ? std::atoi(argv[6]) : 85;
    const wup::Image img = makeImage(w, h, c, grain);
    const long before = peakKilobytes();
    const wup::ByteBuffer stream = wup::encodeImage(img, quality);
    report("encode", int64_t(w) * h, before);
    std::printf("stream: %zu bytes\n", stream.size());
    if (argc >= 8) {
      std::ofstream out(argv[7], std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
    std::ifstream in(argv[2], std::ios::binary);
    const wup::ByteBuffer stream((std::istreambuf_iterator<char>(in)), {});
    const long before = peakKilobytes();
    const wup::Image img = wup::decodeImage(stream);
    report("decode", int64_t(img.width) * img.height, before);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s encode WIDTH HEIGHT CHANNELS smooth|grain [QUALITY [OUT.wup]]\n"
               "       %s decode IN.wup\n",
               argv[0], argv[0]);
  return 2;
}
