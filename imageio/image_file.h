// Loading image files (through stb_image, PNM reader as fallback) and saving by extension.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "codec/image.h"

namespace wup {

constexpr const char* kErrCannotReadImage = "cannot read image: ";  // + path
constexpr const char* kErrJpegChannels = "JPEG: only gray or RGB supported";

// stb_image's result of n components per pixel to a 1- or 3-channel Image (alpha dropped).
Image reduceChannels(const uint8_t* pixels, int32_t width, int32_t height, int32_t components);

// stb_image takes the length of an image file as an int: longer files are refused, never cut
// short, and are not read past this (a device or pipe may never end).
constexpr size_t kMaxImageFileBytes = size_t(INT_MAX);

// Throws kErrCannotReadImage + path. The file is opened and read once.
Image loadImage(const std::string& path);
// The same of an image file's bytes, already read; `name` goes into the error.
Image loadImageFile(const uint8_t* data, size_t size, const std::string& name);

// Width and height that an image file's header declares, read without decoding it: what
// loadImageFile would decode (stb_image's formats, then PNM); nothing when no header is found.
struct ImageFileSize {
  int32_t width, height;
};
std::optional<ImageFileSize> imageFileSize(const uint8_t* data, size_t size);

// Never throws for bad bytes: returns the empty Image (0 x 0, 1 channel, no samples).
Image loadImageFromMemory(const ByteBuffer& bytes);
Image loadImageFromMemory(const uint8_t* data, size_t size);

// Format by the extension after the last '.', ASCII case folded: png, jpg/jpeg, bmp, tga,
// anything else PNM. Throws kErrCannotWrite + path when the file is not completely written.
void writeImage(const std::string& path, const Image& image);

}  // namespace wup
