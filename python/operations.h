// The operations behind the Python functions of wup_python, in plain C++.
// The module file only converts arguments and results; everything here is testable without Python.
#pragma once

#include <string>

#include "codec/image.h"

namespace wup {

constexpr const char* kVersion = "1.1.0";

// Bytes 4..13 of a stream file (width, height, quality, channels as stored), or an empty
// buffer when the file cannot be opened, holds fewer than 14 bytes or does not start with "NC".
ByteBuffer readStreamHeader(const std::string& path);

struct StreamInfo {
  uint32_t width;
  uint32_t height;
  uint8_t quality;
  uint8_t channels;
};

// Fields of readStreamHeader's ten bytes; false when the header could not be read.
bool streamInfo(const std::string& path, StreamInfo& info);

}  // namespace wup
