// Prints one line per case: the hash of the stream that encodeImage writes for a generated
// image and the hash of what decodeImage makes of it (also of damaged copies of the stream).
// Run it on two builds and diff the outputs: any change of a byte shows up.
//
//   g++ -O2 -std=c++17 -ffp-contract=off -I. codec/*.cpp bench/exactness_hashes.cpp -o hashes
//   ./hashes > after.txt   (and the same on the old tree > before.txt; diff before.txt after.txt)
//   ./hashes 8             codes every case with 8 threads (one context): the same output
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_context.h"
#include "codec/image_codec.h"

namespace {

// Set by a thread count on the command line: every call then codes through it.
wup::CodecContext* context = nullptr;

wup::ByteBuffer encode(const wup::Image& img, int q) {
  return context ? wup::encodeImage(img, q, *context) : wup::encodeImage(img, q);
}

wup::Image decode(const uint8_t* data, size_t size) {
  wup::DecodeReport report;
  return context ? wup::decodeImage(data, size, report, 1, *context)
                 : wup::decodeImage(data, size, report);
}

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h ^ n;
}

struct Rng {
  uint32_t s;
  uint32_t next() { return s = s * 1664525u + 1013904223u; }
  int byte() { return int(next() >> 24); }
};

// Kinds: 0 smooth gradient, 1 texture with grain, 2 sharp blocks and lines, 3 white noise,
// 4 constant, 5 sparse dots on black.
wup::Image makeImage(int kind, int32_t w, int32_t h, int32_t channels, uint32_t seed) {
  wup::Image img;
  img.width = w;
  img.height = h;
  img.channels = channels;
  img.samples.resize(size_t(w) * h * channels);
  Rng rng{seed};
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        double v = 0;
        switch (kind) {
          case 0: v = 128 + 90 * std::sin(x * 0.013 + c) * std::cos(y * 0.021 - c); break;
          case 1:
            v = 120 + 60 * std::sin(x * 0.07 + y * 0.03 + c) + (rng.byte() - 128) * 0.35;
            break;
          case 2: v = ((x / 13 + y / 7 + c) % 3) * 110 + ((x + y) % 17 == 0 ? 60 : 0); break;
          case 3: v = rng.byte(); break;
          case 4: v = 77 + 50 * c; break;
          case 5: v = rng.byte() > 250 ? 255 : 0; break;
        }
        img.samples[(size_t(y) * w + x) * channels + c] =
            uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
      }
    }
  }
  return img;
}

void decodeLine(const char* what, const std::string& name, const uint8_t* data, size_t size) {
  try {
    const wup::Image out = decode(data, size);
    std::printf("%s %s %dx%dx%d %016llx\n", what, name.c_str(), out.width, out.height,
                out.channels,
                (unsigned long long)fnv1a(out.samples.data(), out.samples.size()));
  } catch (const std::exception& e) {
    std::printf("%s %s error: %s\n", what, name.c_str(), e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<wup::CodecContext> threaded;
  if (argc > 1) {
    threaded = std::make_unique<wup::CodecContext>(std::atoi(argv[1]));
    context = threaded.get();
  }
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{1, 1},     {2, 3},     {17, 9},    {64, 64},   {65, 65},
                        {100, 37},  {129, 250}, {320, 200}, {576, 600}, {700, 333},
                        {1100, 700}, {1536, 1025}};  // planes past 2 MiB
  const int qualities[] = {0, 20, 50, 85, 97, 100};
  uint32_t seed = 1;
  for (const Size& s : sizes) {
    for (int channels : {1, 3}) {
      for (int kind = 0; kind < 6; ++kind) {
        const wup::Image img = makeImage(kind, s.w, s.h, channels, seed++);
        for (int q : qualities) {
          // The big sizes at a few qualities only, to keep the run short.
          if (s.w * s.h > 100000 && q != 20 && q != 85 && q != 100) continue;
          const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h) + "x" +
                                   std::to_string(channels) + "_k" + std::to_string(kind) +
                                   "_q" + std::to_string(q);
          const wup::ByteBuffer stream = encode(img, q);
          std::printf("stream %s %zu %016llx\n", name.c_str(), stream.size(),
                      (unsigned long long)fnv1a(stream.data(), stream.size()));
          decodeLine("decoded", name, stream.data(), stream.size());
          if (q == 85 || q == 0) {
            // Damaged copies: cut in half, and bytes of the payload changed.
            decodeLine("truncated", name, stream.data(), 14 + (stream.size() - 14) / 2);
            wup::ByteBuffer bad = stream;
            Rng rng{seed};
            for (size_t i = 15; i < bad.size(); i += 1 + rng.next() % 97) bad[i] ^= rng.byte();
            decodeLine("damaged", name, bad.data(), bad.size());
          }
        }
      }
    }
  }
  return 0;
}
