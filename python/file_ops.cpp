// Image files, stream files and stream bytes converted into one another.
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "codec/image_codec.h"
#include "imageio/image_file.h"
#include "python/operations.h"

namespace wup {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kReadChunk = size_t(1) << 16;

}  // namespace

ByteBuffer readWholeFile(const std::string& path) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return {};
  // Read in chunks rather than trusting a size from seeking: pipes and folders have none.
  ByteBuffer bytes;
  size_t used = 0;
  for (;;) {
    bytes.resize(used + kReadChunk);
    const size_t got = std::fread(bytes.data() + used, 1, kReadChunk, f.get());
    used += got;
    if (got < kReadChunk) break;
  }
  // A read error (a folder, an I/O fault) must not pass for a shorter file.
  if (std::ferror(f.get())) return {};
  bytes.resize(used);
  bytes.shrink_to_fit();
  return bytes;
}

bool compress(const std::string& input, const std::string& output, int32_t quality) {
  const Image image = loadImage(input);
  if (image.samples.empty()) return false;
  const ByteBuffer stream = encodeImage(image, quality);

  // Opened only now, so a failure above leaves an existing output untouched.
  FILE* f = std::fopen(output.c_str(), "wb");
  if (!f) return false;
  struct stat st;
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  const bool written = std::fwrite(stream.data(), 1, stream.size(), f) == stream.size();
  const bool closed = std::fclose(f) == 0;  // flushes: a late write error shows up here
  if (written && closed) return true;
  // A truncated stream file would look like a stream to info and is_wup: take it away, but
  // only a plain file (never a device such as /dev/full).
  if (regular) std::remove(output.c_str());
  return false;
}

bool decompress(const std::string& input, const std::string& output) {
  ByteBuffer stream;
  {
    File f(std::fopen(input.c_str(), "rb"));
    if (!f) return false;
    // Only a regular file has a size that seeking reports truthfully (a folder may claim an
    // enormous one, a pipe none at all).
    struct stat st;
    if (fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
    const long size = std::ftell(f.get());
    if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
    stream.resize(static_cast<size_t>(size));
    if (std::fread(stream.data(), 1, stream.size(), f.get()) != stream.size()) return false;
  }
  const Image image = decodeImage(stream);
  writeImage(output, image);
  return true;
}

ByteBuffer encode(const std::string& imagePath, int32_t quality) {
  const ByteBuffer bytes = readWholeFile(imagePath);
  if (bytes.empty()) return {};
  const Image image = loadImageFromMemory(bytes);
  if (image.samples.empty()) return {};
  return encodeImage(image, quality);
}

bool decode(const ByteBuffer& wupBytes, const std::string& outputPath) {
  try {
    writeImage(outputPath, decodeImage(wupBytes));
    return true;
  } catch (...) {
    return false;
  }
}

ByteBuffer encodeBytes(const ByteBuffer& imageBytes, int32_t quality) {
  const Image image = loadImageFromMemory(imageBytes);
  if (image.samples.empty()) return {};
  return encodeImage(image, quality);
}

std::optional<Image> decodeBytes(const ByteBuffer& wupBytes) {
  try {
    return decodeImage(wupBytes);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace wup
