// Owned FILE handles, whole-file reading and the one checked way every output file is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "codec/image.h"

namespace wup {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The path is handed to fopen as the bytes received. Empty on failure.
FilePtr openFile(const std::string& path, const char* mode);

// A plain file, as opposed to a device, pipe or folder: only such a file has a size that
// seeking reports truthfully, and only such a file is ours to remove after a failed write.
bool isRegularFile(std::FILE* file);

// Every byte of the file, read in chunks (pipes have no size to trust). Nothing when it cannot
// be opened, a read fails (a folder, an I/O fault) or it holds more than `limit` bytes.
std::optional<ByteBuffer> readFileBytes(const std::string& path, size_t limit = SIZE_MAX);

struct ByteSpan {
  const uint8_t* data;
  size_t size;
};

// Creates or truncates path and writes the pieces one after another. When the file cannot be
// created, written completely or closed, a partially written regular file is removed and
// kErrCannotWrite + path is thrown.
void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces);

}  // namespace wup
