// Peak resident memory of one encodeImage or decodeImage call, per pixel of the image.
//
//   wup_peak_memory [-t THREADS] encode WIDTH HEIGHT CHANNELS smooth|grain [QUALITY [OUT.wup]]
//   wup_peak_memory [-t THREADS] decode IN.wup
//
// With -t the call codes through a context of that many threads.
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

#include "bench/test_card.h"
#include "codec/codec_context.h"
#include "codec/image_codec.h"

namespace {

using wup::bench::makeTestCard;

long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void report(const char* what, int64_t pixels, long before) {
  const long peak = peakKilobytes();
  std::printf("%s: %lld pixels, peak %ld KiB (%ld KiB before the call), %.2f bytes/pixel\n", what,
              (long long)pixels, peak, before, double(peak) * 1024.0 / double(pixels));
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  if (argc >= 3 && std::strcmp(argv[1], "-t") == 0) {
    threads = std::atoi(argv[2]);
    argv[2] = argv[0];
    argv += 2;
    argc -= 2;
  }
  wup::CodecContext context(threads);
  if (argc >= 6 && std::strcmp(argv[1], "encode") == 0) {
    const int32_t w = std::atoi(argv[2]), h = std::atoi(argv[3]), c = std::atoi(argv[4]);
    const bool grain = std::strcmp(argv[5], "grain") == 0;
    const int quality = argc >= 7 ? std::atoi(argv[6]) : 85;
    const wup::Image img = makeTestCard(w, h, c, grain);
    const long before = peakKilobytes();
    const wup::ByteBuffer stream = wup::encodeImage(img, quality, context);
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
    wup::DecodeReport ignored;
    const wup::Image img = wup::decodeImage(stream.data(), stream.size(), ignored, 1, context);
    report("decode", int64_t(img.width) * img.height, before);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s [-t THREADS] encode WIDTH HEIGHT CHANNELS smooth|grain [QUALITY "
               "[OUT.wup]]\n"
               "       %s [-t THREADS] decode IN.wup\n",
               argv[0], argv[0]);
  return 2;
}
