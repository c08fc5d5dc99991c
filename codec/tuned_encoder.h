// A second encoder beside encodeImage: the same stream format and decoder, with the encoder's
// freedoms spent on fewer bits for the same picture. It chooses what the padding holds, the
// chroma resolution and every coefficient's integer by rate and distortion; encodeImage stays
// the reference encoder (effort 0).
#pragma once

#include <cstdint>

#include "codec/image.h"

namespace wup {

class CodecContext;

// Effort 0 is encodeImage itself; 1 (the default of the wup package) is this encoder; 2 is the
// same with the padding made again from the coefficients centred on visible samples (fewer
// bytes where the image is not a multiple of 64 in size, more encoding time).
constexpr int32_t kEffortSpecified = 0;
constexpr int32_t kDefaultEffort = 1;
constexpr int32_t kMaxEffort = 2;

// Projection passes that refill the padding at effort 2.
constexpr int32_t kPaddingPassesAtEffort2 = 10;

constexpr const char* kErrBadEffort = "encodeImage: effort out of range";

// Upper bounds of this encoder's working memory per padded pixel, input and output included (see
// kWorkingBytesPerPixel): on one thread, and on several, where three planes, two planes' working
// arrays and the decisions of a plane waiting for the range coder are held at once. Measured on
// a 6000 x 4000 grainy colour image at qualities 85 to 100: below 39 and 82. Effort 2 holds effort
// 1's plane beside each plane it prepares, and a reduced band: measured on a 6001 x 4001 grainy
// colour image at qualities 85 and 100, at most 34.3 on one thread and 70.3 on eight (effort 1
// 33.4 and 50.6 on the same image, same build).
constexpr double kTunedWorkingBytesPerPixel = 48.0;
constexpr double kTunedWorkingBytesPerPixelSideBySide = 96.0;

// How the chroma resolution is chosen: as rate and distortion measured best on photographs (half
// resolution below quality 50, full from it), or fixed (for tests and measurements).
enum class ChromaChoice { kByCost, kFull, kHalf };

struct TunedSettings {
  int32_t effort = kDefaultEffort;  // 1 .. kMaxEffort
  ChromaChoice chroma = ChromaChoice::kByCost;
  // Scale of the Lagrange multiplier that trades bits against squared error (1 = the tuned one).
  double lambdaScale = 1.0;
  // Share of what the decoder's post-filter takes from each sample that is added to it before
  // coding (0: none); negative: the share tuned for the quality.
  double compensation = -1.0;
  // Passes that refill the padding by projections (0: the padding continues the picture);
  // negative: as the effort chooses (none at 1, kPaddingPassesAtEffort2 from 2).
  int32_t paddingPasses = -1;
};

// The stream of a 1- or 3-channel image at quality 0..100 (clamped), decodable by decodeImage.
// Throws std::runtime_error with the messages of encodeImage for a bad image, and
// kErrBadEffort (std::invalid_argument) for an effort outside 1..kMaxEffort.
ByteBuffer encodeImageTuned(const ImageView& image, int32_t quality, const TunedSettings& settings);
// The same on the context's threads (and its memory): the same stream for every thread count.
ByteBuffer encodeImageTuned(const ImageView& image, int32_t quality, const TunedSettings& settings,
                            CodecContext& context);

// Effort 0 to kMaxEffort: encodeImage for 0, the encoder above for the others.
ByteBuffer encodeImageAtEffort(const ImageView& image, int32_t quality, int32_t effort);
ByteBuffer encodeImageAtEffort(const ImageView& image, int32_t quality, int32_t effort,
                               CodecContext& context);

}  // namespace wup
