// Image files, stream files and stream bytes converted into one another.
#include <cstdio>
#include <stdexcept>

#include "codec/image_codec.h"
#include "imageio/file_io.h"
#include "imageio/image_file.h"
#include "python/operations.h"

namespace wup {

ByteBuffer readWholeFile(const std::string& path) {
  return readFileBytes(path).value_or(ByteBuffer());
}

ByteBuffer readImageFile(const std::string& path) {
  return readFileBytes(path, kMaxImageFileBytes).value_or(ByteBuffer());
}

bool compress(const std::string& input, const std::string& output, int32_t quality) {
  const Image image = loadImage(input);
  if (image.samples.empty()) return false;
  const ByteBuffer stream = encodeImage(image, quality);

  // Opened only now, so a failure above leaves an existing output untouched. A stream file that
  // was not completely written is removed: it would look like a stream to info and is_wup.
  try {
    writeFileChecked(output, {{stream.data(), stream.size()}});
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

bool decompress(const std::string& input, const std::string& output) {
  ByteBuffer stream;
  {
    const FilePtr f = openFile(input, "rb");
    // Only a regular file has a size that seeking reports truthfully (a folder may claim an
    // enormous one, a pipe none at all).
    if (!f || !isRegularFile(f.get())) return false;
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
  const ByteBuffer bytes = readImageFile(imagePath);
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
