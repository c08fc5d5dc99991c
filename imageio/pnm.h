// Binary PGM (P5) and PPM (P6) files, read and written with code of our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>

#include "codec/image.h"

namespace wup {

constexpr const char* kErrPnmCannotOpen = "readImage: cannot open ";  // + path
constexpr const char* kErrPnmMagic = "readImage: only P5/P6 supported";
constexpr const char* kErrPnmTruncated = "readImage: truncated";
constexpr const char* kErrCannotWrite = "writeImage: cannot write ";  // + path

// Skips white space and '#' comment lines inside a PNM header.
void skipPnmSpace(std::istream& in);

Image readImage(const std::string& path);
// The same of a file's bytes in memory.
Image readImage(const uint8_t* data, size_t size);
// Width and height from the header of a P5/P6 file's bytes; false when there is none.
bool pnmSize(const uint8_t* data, size_t size, int32_t& width, int32_t& height);

// Writes P6 for 3 channels, otherwise P5. Throws kErrCannotWrite + path on failure.
void writePnm(const std::string& path, const Image& image);

}  // namespace wup
