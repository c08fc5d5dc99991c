// Coded decisions of real images and the range coder's share of the time, in a build with
// -DWUP_COUNT_DECISIONS=ON:
//
//   wup_coder_share [--quality Q] IMAGE...
//
// Per image: decisions per pixel and the bits each carries on average, nanoseconds per decision
// of the range coder alone (replaying the recorded decisions, each direction), and the share of
// encoding and decoding spent outside it. A second table gives the floor those parts leave: the
// wavelet transform's nanoseconds per sample and the post-filter's per pixel, measured alone on
// planes of the image's padded size, the transform as the codec runs it (its buffers, rows taken
// in and handed out one at a time), and the megapixels per second that the range coder plus the
// transform (plus the post-filter, decoding) would reach if nothing else took any time, with the
// share of that floor outside the range coder. A third table splits the decisions by kind, with
// the share of ones: where it is near a half, the branches that follow a decision's outcome are
// mispredicted about as often as not. Times are the best of several rounds; the counting costs
// both sides alike.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/decisions.h"
#include "codec/coefficient_coder.h"
#include "codec/image_codec.h"
#include "codec/image_kernels.h"
#include "codec/plane_codec.h"
#include "codec/range_coder.h"
#include "codec/stream_header.h"
#include "codec/wavelet.h"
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

// Planes of a stream, in luma planes: one, or luma and two chroma planes at full or half
// resolution (the stream's second decision says which).
double lumaPlanes(const wup::ByteBuffer& stream, int channels) {
  if (channels == 1) return 1.0;
  wup::RangeDecoder dec(stream.data() + wup::kHeaderSize, stream.size() - wup::kHeaderSize);
  wup::ProbabilityModel model;
  dec.decodeBit(model, wup::kSlotColourFlag);
  return dec.decodeBit(model, wup::kSlotChromaFlag) ? 3.0 : 1.5;
}

struct Floor {
  double forward, inverse, filter;  // seconds per sample, per sample, per pixel
  double paddedPerPixel;            // samples of the padded plane per pixel of the image
};

// The transform on the image's first channel, padded, as the codec runs it, and the post-filter
// on the image. The planes lie in the codec's own buffers (large pages where the system gives
// them: small ones cost the column lifting an address translation per row and made the
// transform look about twice as slow at 20 MP); the forward transform takes its rows one at a
// time, the inverse hands them out, as in encodeImage and decodeImage. The copying of the rows
// in and out is measured alone and taken off.
Floor measureFloor(const wup::Image& image) {
  const int32_t wp = wup::paddedSize(image.width), hp = wup::paddedSize(image.height);
  const int32_t levels = wup::waveletLevels(wp, hp);
  const size_t n = size_t(wp) * size_t(hp);
  const auto plane = [n] {
    return wup::FloatPlane(n, wup::RawBuffer::Pages::kHugeWhenLarge, wup::RawBuffer::Start::kZeroed);
  };
  wup::FloatPlane source = plane(), work = plane(), coefficients = plane();
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const size_t i = (size_t(y) * size_t(image.width) + size_t(x)) * size_t(image.channels);
      source[size_t(y) * size_t(wp) + size_t(x)] = float(image.samples[i]) - wup::kSampleOffset;
    }
  }
  const size_t rowBytes = size_t(wp) * sizeof(float);
  const auto rowOf = [wp](wup::FloatPlane& p, int32_t y) { return p.get() + int64_t(y) * wp; };
  const auto makeRow = [&](int32_t y, float* row) {
    std::memcpy(row, rowOf(source, y), rowBytes);
  };
  std::vector<float> sink(static_cast<size_t>(wp));
  const double copyingIn = bestSeconds([&] {
    for (int32_t y = 0; y < hp; ++y) makeRow(y, rowOf(work, y));
  });
  const double forward = bestSeconds([&] {
    wup::ForwardRows rows(work.get(), wp, hp, levels);
    for (int32_t y = 0; y < hp; ++y) makeRow(y, rows.row(y));
    rows.finish();
  });
  std::memcpy(coefficients.get(), work.get(), n * sizeof(float));
  const double copyingBoth = bestSeconds([&] {
    std::memcpy(work.get(), coefficients.get(), n * sizeof(float));
    for (int32_t y = 0; y < hp; ++y) std::memcpy(sink.data(), rowOf(work, y), rowBytes);
  });
  const double inverse = bestSeconds([&] {
    std::memcpy(work.get(), coefficients.get(), n * sizeof(float));
    wup::InverseRows rows(work.get(), wp, hp, levels);
    for (int32_t y = 0; y < hp; ++y) std::memcpy(sink.data(), rows.row(y), rowBytes);
  });
  wup::Samples samples = image.samples;
  const double filter = bestSeconds(
      [&] { wup::postFilter(samples.data(), image.width, image.height, image.channels); });
  const double pixels = double(image.width) * double(image.height);
  return {(forward - copyingIn) / double(n), (inverse - copyingBoth) / double(n),
          filter / pixels, double(n) / pixels};
}

// Decisions by kind, from their slots: the header's top bit plane, then the passes' significance,
// sign, descendant-set, grand-descendant-set and refinement decisions. The stream's colour and
// chroma flags reuse two significance slots and count with those (two decisions an image).
constexpr int kKinds = 6;
const char* const kKindNames[kKinds] = {"top", "signif", "sign", "desc", "grand", "refine"};
constexpr int kKindFirstSlots[kKinds - 1] = {wup::kSlotSignificance, wup::kSlotSign,
                                             wup::kSlotDescendants, wup::kSlotGrandDescendants,
                                             wup::kSlotRefinement};
int kindOf(int slot) {
  const int* const end = kKindFirstSlots + kKinds - 1;
  return int(std::upper_bound(kKindFirstSlots, end, slot) - kKindFirstSlots);
}

// Per kind: decisions per pixel and the percentage of ones.
std::string kindLine(const char* name, const std::vector<uint16_t>& decisions, double pixels) {
  double count[kKinds] = {}, ones[kKinds] = {};
  for (uint16_t d : decisions) {
    const int k = kindOf(wup::decisionSlot(d));
    count[k] += 1;
    ones[k] += wup::decisionBit(d);
  }
  std::string line;
  char cell[64];
  std::snprintf(cell, sizeof cell, "%-32s", name);
  line += cell;
  for (int k = 0; k < kKinds; ++k) {
    std::snprintf(cell, sizeof cell, " %6.3f %3.0f%%", count[k] / pixels,
                  count[k] > 0 ? 100.0 * ones[k] / count[k] : 0.0);
    line += cell;
  }
  return line + "\n";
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
  std::printf("%-32s %7s %8s %11s %11s %11s %11s\n", "image", "dec/px", "bits/dec",
              "ns/dec enc", "ns/dec dec", "outside enc", "outside dec");
  std::string floors, kinds;  // the second and third tables, printed after the first
  for (int i = first; i < argc; ++i) {
    const wup::Image image = wup::loadImage(argv[i]);
    wup::ByteBuffer stream;
    const std::vector<uint16_t> decisions =
        wup::bench::recordDecisions([&] { stream = wup::encodeImage(image, quality); });

    wup::ByteBuffer replayed;
    const double coderEncode =
        bestSeconds([&] { replayed = wup::bench::encodeDecisions(decisions); });
    volatile int sink = 0;
    const double coderDecode =
        bestSeconds([&] { sink = wup::bench::decodeDecisions(replayed, decisions); });
    const double encode = bestSeconds([&] { wup::encodeImage(image, quality); });
    const double decode = bestSeconds([&] { wup::decodeImage(stream); });
    const double pixels = double(image.width) * double(image.height);
    const double n = double(decisions.size());
    kinds += kindLine(argv[i], decisions, pixels);
    // The payload, less the five bytes every flush adds, over the decisions.
    const double bits = 8.0 * double(stream.size() - wup::kHeaderSize - 5) / n;
    std::printf("%-32s %7.3f %8.3f %11.2f %11.2f %10.0f%% %10.0f%%\n", argv[i], n / pixels, bits,
                coderEncode * 1e9 / n, coderDecode * 1e9 / n, 100.0 * (1.0 - coderEncode / encode),
                100.0 * (1.0 - coderDecode / decode));

    const Floor f = measureFloor(image);
    const double samples = lumaPlanes(stream, image.channels) * f.paddedPerPixel;
    const double floorEncode = coderEncode / pixels + f.forward * samples;
    const double floorDecode = coderDecode / pixels + f.inverse * samples + f.filter;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%-32s %7.2f %7.2f %9.2f %9.0f %9.0f %9.0f %9.0f %10.0f%% %10.0f%%\n", argv[i],
                  f.forward * 1e9, f.inverse * 1e9, f.filter * 1e9, 1e-6 / floorEncode,
                  1e-6 / floorDecode, pixels / encode * 1e-6, pixels / decode * 1e-6,
                  100.0 * (1.0 - coderEncode / pixels / floorEncode),
                  100.0 * (1.0 - coderDecode / pixels / floorDecode));
    floors += line;
  }
  std::printf("\n%-32s %7s %7s %9s %9s %9s %9s %9s %11s %11s\n", "image", "fwd ns", "inv ns",
              "filter ns", "floor enc", "floor dec", "MP/s enc", "MP/s dec", "outside enc",
              "outside dec");
  std::fputs(floors.c_str(), stdout);
  std::printf("\n%-32s", "image (decisions/px, ones)");
  for (const char* name : kKindNames) std::printf(" %11s", name);
  std::printf("\n%s", kinds.c_str());
  return 0;
}
