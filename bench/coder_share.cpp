// Coded decisions of real images and the range coder's share of the time, in a build with
// -DWUP_COUNT_DECISIONS=ON:
//
//   wup_coder_share [--quality Q] IMAGE...
//
// Per image: decisions per pixel, nanoseconds per decision of the range coder alone (replaying
// the recorded decisions, each direction), and the share of encoding and decoding spent outside
// it. Times are the best of several rounds; the counting costs both sides alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/image_codec.h"
#include "codec/range_coder.h"
#include "imageio/image_file.h"

namespace {

constexpr int kRounds = 9;

template <class F>
double bestSeconds(F&& f) {
  double best = 1e30;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int quality = 85;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--quality") == 0) {
    quality = std::atoi(argv[2]);
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: wup_coder_share [--quality Q] IMAGE...\n");
    return 2;
  }
  std::printf("%-32s %9s %11s %11s %11s %11s\n", "image", "dec/px", "ns/dec enc", "ns/dec dec",
              "outside enc", "outside dec");
  for (int i = first; i < argc; ++i) {
    const wup::Image image = wup::loadImage(argv[i]);
    std::vector<uint16_t> decisions;
    wup::decisionLog().record = &decisions;
    const wup::ByteBuffer stream = wup::encodeImage(image, quality);
    wup::decisionLog().record = nullptr;

    wup::ByteBuffer replayed;
    const double coderEncode = bestSeconds([&] {
      wup::RangeEncoder enc;
      wup::ProbabilityModel model;
      for (uint16_t d : decisions) enc.encodeBit(model, d >> 1, d & 1);
      enc.flush();
      replayed = enc.takeOutput();
    });
    volatile int sink = 0;
    const double coderDecode = bestSeconds([&] {
      wup::RangeDecoder dec(replayed.data(), replayed.size());
      wup::ProbabilityModel model;
      int sum = 0;
      for (uint16_t d : decisions) sum += dec.decodeBit(model, d >> 1);
      sink = sum;
    });
    const double encode = bestSeconds([&] { wup::encodeImage(image, quality); });
    const double decode = bestSeconds([&] { wup::decodeImage(stream); });
    const double pixels = double(image.width) * double(image.height);
    const double n = double(decisions.size());
    std::printf("%-32s %9.3f %11.2f %11.2f %10.0f%% %10.0f%%\n", argv[i], n / pixels,
                coderEncode * 1e9 / n, coderDecode * 1e9 / n, 100.0 * (1.0 - coderEncode / encode),
                100.0 * (1.0 - coderDecode / decode));
  }
  return 0;
}
