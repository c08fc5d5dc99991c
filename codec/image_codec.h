// Image level of the codec: an 8-bit grey or RGB Image to a stream and back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/image.h"

namespace wup {

constexpr const char* kErrEncodeBadSize = "encodeImage: bad size";
constexpr const char* kErrEncodeBadChannels = "encodeImage: bad channels";

// Upper bound of the working memory of an encode or decode call per padded pixel, input and
// output included. Calls whose bound exceeds the machine's physical memory fail at once with
// std::bad_alloc instead of being killed later by the system.
constexpr double kWorkingBytesPerPixel = 32.0;  // measured peaks stay below 21

// The same bound for an encode whose planes are worked on side by side (a context of several
// threads): each plane has its working arrays at once.
constexpr double kWorkingBytesPerPixelSideBySide = 48.0;  // measured peaks stay below 35

// Throws std::bad_alloc when `pixels` padded pixels would need more than the physical memory.
void checkWorkingMemory(int64_t pixels, double bytesPerPixel = kWorkingBytesPerPixel);

// Refuses, in this order, what encodeImage cannot encode: an empty size, channels other than 1
// or 3, a padded plane beyond 32-bit positions, samples that do not match the size.
// Throws std::runtime_error with kErrEncodeBadSize / kErrEncodeBadChannels.
void checkEncodable(const ImageView& image);

class CodecContext;

// Encodes a 1- or 3-channel image; quality is clamped to 0..100.
// Throws std::runtime_error with kErrEncodeBadSize / kErrEncodeBadChannels.
// Without a context the call runs on the calling thread and keeps nothing after it returns;
// with one, on the context's threads, keeping working memory in it for later calls. The stream
// is the same either way. A context serves one call at a time.
ByteBuffer encodeImage(const ImageView& image, int32_t quality);
ByteBuffer encodeImage(const ImageView& image, int32_t quality, CodecContext& context);

// What a decode found out about its stream besides the image.
struct DecodeReport {
  // The payload ended before the decoder was done: the stream was cut short, and the image
  // holds what its bytes give (the missing ones read as 0). A complete stream, with or without
  // bytes after it, never sets this.
  bool truncated = false;
  // Set by the caller who refuses a truncated stream anyway: decoding then ends with
  // std::runtime_error(kErrPayloadEnded) as soon as the payload runs out,
  // so that its cost follows the bytes given; complete streams decode as ever.
  bool stopWhenTruncated = false;
};

// Decodes a stream. Throws std::runtime_error with a message beginning "decodeImage: ".
Image decodeImage(const ByteBuffer& stream);
Image decodeImage(const uint8_t* data, size_t size);
Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report);

constexpr const char* kErrReduceNotPowerOfTwo = "decodeImage: reduce must be a power of two";

// Decodes at 1/reduce of the size, ceil(width / reduce) x ceil(height / reduce), reduce being a
// power of two up to maxReduce(): the finest levels of the transform are not undone, so the
// cost beyond the coefficient decoding shrinks with the area. reduce 1 is the full decode.
// Throws std::runtime_error with kErrReduceNotPowerOfTwo or kErrReduceBeyondLevels
// (plane_codec.h), before any payload is read, or as decodeImage does.
Image decodeImage(const uint8_t* data, size_t size, int32_t reduce);
Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report, int32_t reduce);
// The same image, decoded on the context's threads with its kept memory (see encodeImage).
// A reduced decode runs on the calling thread.
Image decodeImage(const uint8_t* data, size_t size, DecodeReport& report, int32_t reduce,
                  CodecContext& context);
// The largest reduce a stream allows: 2^(levels of its first plane).
int32_t maxReduce(const uint8_t* data, size_t size);

// The encoder's detail measure of a colour image: the mean absolute difference between the grey
// value of each pixel of the padded image and those of its left and upper neighbours. Above
// 10 the chroma planes keep full resolution.
float detailMeasure(const ImageView& image);
// Whether detailMeasure(image) > threshold, reading only as many rows as that takes.
bool detailAbove(const ImageView& image, float threshold);

// Adaptive 3 x 3 smoothing of the decoder, in place on width x height x channels samples.
void postFilter(uint8_t* samples, int32_t width, int32_t height, int32_t channels);

}  // namespace wup
