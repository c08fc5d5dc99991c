// Owned FILE handles and the one checked way every image file is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>

namespace wup {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The path is handed to fopen as the bytes received. Empty on failure.
FilePtr openFile(const std::string& path, const char* mode);

struct ByteSpan {
  const uint8_t* data;
  size_t size;
};

// Creates or truncates path and writes the pieces one after another. When the file cannot be
// created, written completely or closed, a partially written regular file is removed and
// kErrCannotWrite + path is thrown.
void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces);

}  // namespace wup
