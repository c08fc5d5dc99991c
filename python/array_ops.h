// Operations behind the wup package's array interface, in plain C++.
// The extension module only converts buffers; everything here is testable without Python.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/codec_context.h"
#include "codec/image.h"
#include "codec/stream_header.h"

namespace wup {

constexpr const char* kErrPixelsTooLarge = "image too large for the codec: ";  // + "HxW"

// An image of height x width pixels with 1 to 4 interleaved components per pixel, rows without
// gaps, reduced as image files are (alpha dropped; grey + alpha to grey, RGBA to RGB).
// Throws std::invalid_argument with kErrPixelsTooLarge when the padded planes would not fit the
// codec's 32-bit sizes, and for components outside 1..4 or an empty image.
Image imageFromPixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components);
// The stream of such pixels (checked and reduced alike) at `quality`: grey and RGB pixels are
// encoded from the caller's buffer without a copy.
ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality);
// The same at an encoder effort (0 = encodeImage, see codec/tuned_encoder.h); throws
// std::invalid_argument for an effort outside 0..kMaxEffort before anything is encoded.
ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality, int32_t effort);
// The same through `context`: with its threads at effort 0 (the other efforts run on the
// calling thread), its working memory kept in it.
ByteBuffer encodePixels(const uint8_t* pixels, int64_t height, int64_t width, int64_t components,
                        int32_t quality, int32_t effort, CodecContext& context);

// The header fields of a stream, with `channels` the number (1 or 3) it decodes to, read from
// its colour flag (decoders ignore the header's channels byte). Only the header and the first
// few payload bytes are needed; missing bytes read as 0, as in decodeImage.
// Throws the decoder's header errors.
StreamHeader streamInfo(const uint8_t* data, size_t size);

// Sum of squared differences of two sample arrays of n bytes each.
uint64_t squaredError(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace wup
