// The numbers of the stream format, and those that encoder and decoder derive from them, each
// defined once: the two directions stay in step only by computing the same ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wup {

constexpr const char* kVersion = "1.1.0";

// ---- Header: magic, width and height (little-endian), quality, channels ----
constexpr size_t kHeaderSize = 14;
constexpr uint8_t kMagic[4] = {'N', 'C', '0', '9'};
constexpr size_t kHeaderWidthOffset = 4;
constexpr size_t kHeaderHeightOffset = 8;
constexpr size_t kHeaderQualityOffset = 12;
constexpr size_t kHeaderChannelsOffset = 13;
static_assert(sizeof kMagic == kHeaderWidthOffset && kHeaderChannelsOffset + 1 == kHeaderSize,
              "the fields follow one another");

constexpr int kDefaultQuality = 85;
constexpr int kMaxQuality = 100;

inline int32_t clampQuality(int32_t quality) {
  return quality < 0 ? 0 : (quality > kMaxQuality ? kMaxQuality : quality);
}

// Quantiser step of a quality (clamped to 0..100 first): 1 + (100 - q) / 100 * 70, from 1 at
// quality 100 to 71 at 0. The base is formed in double and converted once; the + 1 is single
// precision.
inline float quantiserStep(int32_t quality) {
  const int32_t q = clampQuality(quality);
  const double base = (kMaxQuality - q) / 100.0 * 70.0;
  return static_cast<float>(base) + 1.0f;
}

// ---- Plane sizes ----
// Images are padded with black to multiples of kPadMultiple in each direction.
constexpr int32_t kPadMultiple = 64;
// n rounded up to a multiple of kPadMultiple, in signed 32-bit arithmetic; n must be
// <= 2147483584.
inline int32_t paddedSize(int32_t n) { return (n + kPadMultiple - 1) / kPadMultiple * kPadMultiple; }
// The same in 64 bits, for sizes that have not been checked yet.
inline int64_t paddedSize64(int64_t n) {
  return (n + kPadMultiple - 1) / kPadMultiple * kPadMultiple;
}

// The low-pass half of n samples, the larger one for odd n: one level of the transform splits a
// region of n into this many low-pass and n - lowPassSize(n) high-pass samples, and the next
// level transforms the low-pass region. Level k + 1's region is lowPassSize of level k's.
constexpr int32_t lowPassSize(int32_t n) { return (n + 1) / 2; }

// Chroma planes measure the padded size, or half of it (a multiple of 32) at half resolution.
constexpr int32_t chromaSize(int32_t padded, bool full) { return full ? padded : (padded + 1) / 2; }

// The grey and Y planes hold sample value minus this; Cb and Cr are centred on zero.
constexpr float kSampleOffset = 128.0f;

// ---- Colour transforms ----
// Forward, per pixel, with single-precision products of the samples R, G, B and these weights:
//   Y  = (R * 0.299 + G * 0.587) + B * 0.114 - 128
//   Cb = (R * -0.1687 - G * 0.3313) + B * 0.5
//   Cr = (R * 0.5 - G * 0.4187) - B * 0.0813
// (the order of the additions is part of the format; combineColour below forms it).
enum class Transform { kLuma, kBlueDifference, kRedDifference };
struct ColourWeights {
  float r, g, b;
};
constexpr ColourWeights kColourWeights[3] = {
    {0.299f, 0.587f, 0.114f},    // Y
    {-0.1687f, 0.3313f, 0.5f},   // Cb
    {0.5f, 0.4187f, 0.0813f},    // Cr
};
template <Transform T>
constexpr ColourWeights colourWeights() {
  return kColourWeights[int(T)];
}
// One output of the forward transform from the three products of a pixel.
template <Transform T>
inline float combineColour(float r, float g, float b) {
  if (T == Transform::kLuma) return (r + g) + b - kSampleOffset;
  if (T == Transform::kBlueDifference) return (r - g) + b;
  return (r - g) - b;
}

// Inverse, with y the luma plus 128 and u, v the chroma:
//   R = v * 1.402 + y,  G = (y - u * 0.344136) - v * 0.714136,  B = u * 1.772 + y
constexpr float kRedFromCr = 1.402f;
constexpr float kGreenFromCb = 0.344136f;
constexpr float kGreenFromCr = 0.714136f;
constexpr float kBlueFromCb = 1.772f;
struct Rgb {
  float r, g, b;
};
inline Rgb rgbOf(float luma, float u, float v) {
  const float y = luma + kSampleOffset;
  return {v * kRedFromCr + y, (y - u * kGreenFromCb) - v * kGreenFromCr, u * kBlueFromCb + y};
}

// ---- Probability slots of the model ----
// Every decision of the payload is coded with one of kNumSlots adaptive probabilities:
constexpr int kNumSlots = 148;
constexpr int kTopPrefixBits = 23;
constexpr int kSlotTopPrefix = 0;           // + prefix bit index, 0..22
constexpr int kSlotTopSuffix = 24;          // + suffix bit index, 0..22
constexpr int kSlotSignificance = 48;       // + 8 * neighbours + 2 * band + parent flag
constexpr int kSlotSign = 88;               // + 9 * band + 3 * horizontal class + vertical class
constexpr int kSlotDescendants = 124;       // + band
constexpr int kSlotGrandDescendants = 128;  // + band
constexpr int kSlotRefinement = 132;        // + 4 * band + bit plane mod 4
// The stream's two flags reuse significance slots (no neighbour, band 0 / 1 neighbour, band 0),
// so their adaptation carries over into the first plane.
constexpr int kSlotColourFlag = kSlotSignificance + 0;
constexpr int kSlotChromaFlag = kSlotSignificance + 8;

// Each group ends before the next begins, and the last ends with the model.
static_assert(kSlotTopPrefix + kTopPrefixBits <= kSlotTopSuffix, "top prefix slots");
static_assert(kSlotTopSuffix + kTopPrefixBits - 1 <= kSlotSignificance, "top suffix slots");
static_assert(kSlotSignificance + 8 * 4 + 2 * 3 + 1 < kSlotSign, "significance slots");
static_assert(kSlotSign + 9 * 3 + 3 * 2 + 2 < kSlotDescendants, "sign slots");
static_assert(kSlotDescendants + 3 < kSlotGrandDescendants, "descendant slots");
static_assert(kSlotGrandDescendants + 3 < kSlotRefinement, "grand-descendant slots");
static_assert(kSlotRefinement + 4 * 3 + 3 == kNumSlots - 1, "refinement slots fill the model");
static_assert(kSlotColourFlag == 48 && kSlotChromaFlag == 56, "the flags' slots");

}  // namespace wup
