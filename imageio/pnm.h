// Binary PGM (P5) and PPM (P6) files, read and written with code of our own.
#pragma once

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

// Writes P6 for 3 channels, otherwise P5. Throws kErrCannotWrite + path on failure.
void writePnm(const std::string& path, const Image& image);

}  // namespace wup
