/*
 * Turns image facts into the fixed bytes at the front of a stream and back. Encoding appends them
 * to a buffer that then becomes the range coder's output, so header and payload are contiguous.
 * Decoding checks the raw fields before deriving signed sizes from them, and reports bad input by
 * throwing.
 */
#include "codec/stream_header.h"

#include <stdexcept>
#include <utility>

namespace wup {

namespace {

void putLe32(ByteBuffer& out, uint32_t v) {
  // Lowest byte first: 320 (0x140) goes out as 40 01 00 00 in hex.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

void writeStreamHeader(ByteBuffer& out, const StreamHeader& header) {
  out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
  putLe32(out, header.width);
  putLe32(out, header.height);
  out.push_back(header.quality);
  out.push_back(header.channels);
}

StreamHeader parseStreamHeader(const uint8_t* data, size_t size) {
  if (size < kHeaderSize) throw std::runtime_error(kErrTooSmall);
  for (size_t i = 0; i < sizeof kMagic; ++i) {
    if (data[i] != kMagic[i]) throw std::runtime_error(kErrBadMagic);
  }
  StreamHeader h;
  h.width = readLe32(data + kHeaderWidthOffset);
  h.height = readLe32(data + kHeaderHeightOffset);
  // Zero or a set top bit is refused, so the later cast to int32_t keeps the value.
  if (h.width == 0 || (h.width >> 31) != 0) throw std::runtime_error(kErrDecodeBadSize);
  if (h.height == 0 || (h.height >> 31) != 0) throw std::runtime_error(kErrDecodeBadSize);
  h.quality = data[kHeaderQualityOffset];
  h.channels = data[kHeaderChannelsOffset];
  return h;
}

bool paddedSizeFits(int64_t width, int64_t height) {
  if (width < 1 || height < 1) return false;
  const int64_t wp = paddedSize64(width), hp = paddedSize64(height);
  // Both sides are bounded first, so their product stays below 2^62 and cannot overflow int64_t.
  return wp <= INT32_MAX && hp <= INT32_MAX && wp * hp <= INT32_MAX;
}

StreamGeometry readStreamGeometry(const uint8_t* data, size_t size) {
  const StreamHeader header = parseStreamHeader(data, size);
  if (!paddedSizeFits(header.width, header.height)) throw std::runtime_error(kErrDecodeBadSize);
  const int32_t width = int32_t(header.width), height = int32_t(header.height);
  return {width, height, paddedSize(width), paddedSize(height), quantiserStep(header.quality)};
}

RangeEncoder startStream(ByteBuffer room, int32_t width, int32_t height, int32_t quality,
                         int32_t channels, bool fullChroma, ProbabilityModel& model) {
  writeStreamHeader(room, {uint32_t(width), uint32_t(height), uint8_t(quality), uint8_t(channels)});
  RangeEncoder enc(std::move(room));
  const bool colour = channels == 3;
  enc.encodeBit(model, kSlotColourFlag, colour);
  // Coded only for three channels, so a decoder must read the colour flag first to know whether
  // this one follows.
  if (colour) enc.encodeBit(model, kSlotChromaFlag, fullChroma);
  return enc;
}

}  // namespace wup
