#include "imageio/image_file.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include "imageio/file_io.h"
#include "imageio/pnm.h"
#include "imageio/stb_guard.h"

namespace wup {
namespace {

constexpr int kJpegQuality = 95;

struct StbImageFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};
using StbPixels = std::unique_ptr<stbi_uc, StbImageFree>;

// stb_image with the file's own component count; nothing when it cannot decode the bytes or
// they are refused as unsafe for it.
std::optional<Image> decodeWithStb(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxImageFileBytes || !stbCanTakeSafely(data, size)) return std::nullopt;
  int width = 0, height = 0, components = 0;
  const StbPixels pixels(
      stbi_load_from_memory(data, static_cast<int>(size), &width, &height, &components, 0));
  if (!pixels) return std::nullopt;
  return reduceChannels(pixels.get(), width, height, components);
}


std::string lowerCaseExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

// Collects what an stb_image_write writer emits. An allocation failure is kept and rethrown
// after the writer returns rather than thrown through stb's C code.
struct EncodedBytes {
  ByteBuffer bytes;
  std::exception_ptr error;
};

void appendEncoded(void* context, void* data, int size) {
  EncodedBytes& out = *static_cast<EncodedBytes*>(context);
  if (out.error) return;
  try {
    const uint8_t* begin = static_cast<const uint8_t*>(data);
    out.bytes.insert(out.bytes.end(), begin, begin + size);
  } catch (...) {
    out.error = std::current_exception();
  }
}

// The stb writers take the image as it stands and compute sizes in int: the samples must be
// exactly width x height x channels and every row with its PNG filter byte must fit in an int.
bool fitsStbWriter(const Image& image) {
  if (image.width < 0 || image.height < 0 || image.channels < 1 || image.channels > 4) {
    return false;
  }
  const uint64_t rowBytes = uint64_t(image.width) * uint64_t(image.channels);
  return image.samples.size() == rowBytes * uint64_t(image.height) &&
         rowBytes < uint64_t(INT_MAX) &&
         (rowBytes + 1) * uint64_t(image.height) <= uint64_t(INT_MAX);
}

enum class StbFormat { kPng, kJpeg, kBmp, kTga };

int encodeWithStb(StbFormat format, const Image& image, EncodedBytes& out) {
  const int w = image.width, h = image.height, n = image.channels;
  const void* data = image.samples.data();
  switch (format) {
    case StbFormat::kPng:
      return stbi_write_png_to_func(appendEncoded, &out, w, h, n, data, w * n);
    case StbFormat::kJpeg:
      return stbi_write_jpg_to_func(appendEncoded, &out, w, h, n, data, kJpegQuality);
    case StbFormat::kBmp:
      return stbi_write_bmp_to_func(appendEncoded, &out, w, h, n, data);
    case StbFormat::kTga:  // run-length encoded: stb_image_write's default, left as it is
      return stbi_write_tga_to_func(appendEncoded, &out, w, h, n, data);
  }
  return 0;
}

// Encodes in memory first, so a failed encoding creates no file, then writes all bytes at once.
void writeWithStb(const std::string& path, const Image& image, StbFormat format) {
  if (!fitsStbWriter(image)) throw std::runtime_error(kErrCannotWrite + path);
  EncodedBytes out;
  const int ok = encodeWithStb(format, image, out);
  if (out.error) std::rethrow_exception(out.error);
  if (!ok || out.bytes.empty()) throw std::runtime_error(kErrCannotWrite + path);
  writeFileChecked(path, {{out.bytes.data(), out.bytes.size()}});
}

}  // namespace

Image reduceChannels(const uint8_t* pixels, int32_t width, int32_t height, int32_t components) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = components <= 2 ? 1 : 3;
  const size_t count = size_t(width) * size_t(height);
  const size_t channels = size_t(image.channels);
  resizeEmptyForImage(image.samples, count * channels);
  if (size_t(components) == channels) {
    if (count != 0) std::memcpy(image.samples.data(), pixels, count * channels);
    return image;
  }
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(&image.samples[i * channels], pixels + i * size_t(components), channels);
  }
  return image;
}

Image loadImage(const std::string& path) {
  // The whole file, read once (a pipe gives its bytes only once), so that it can be checked
  // before stb_image decodes it.
  const std::optional<ByteBuffer> bytes = readFileBytes(path, kMaxImageFileBytes);
  if (!bytes) throw std::runtime_error(kErrCannotReadImage + path);
  return loadImageFile(bytes->data(), bytes->size(), path);
}

Image loadImageFile(const uint8_t* data, size_t size, const std::string& name) {
  if (std::optional<Image> image = decodeWithStb(data, size)) return std::move(*image);
  try {
    return readImage(data, size);
  } catch (const std::exception&) {
    throw std::runtime_error(kErrCannotReadImage + name);
  }
}

std::optional<ImageFileSize> imageFileSize(const uint8_t* data, size_t size) {
  int width = 0, height = 0, components = 0;
  if (size != 0 && size <= kMaxImageFileBytes && stbCanTakeSafely(data, size) &&
      stbi_info_from_memory(data, static_cast<int>(size), &width, &height, &components)) {
    return ImageFileSize{width, height};
  }
  int32_t w = 0, h = 0;
  if (pnmSize(data, size, w, h)) return ImageFileSize{w, h};
  return std::nullopt;
}

Image loadImageFromMemory(const ByteBuffer& bytes) {
  return loadImageFromMemory(bytes.data(), bytes.size());
}

Image loadImageFromMemory(const uint8_t* data, size_t size) {
  std::optional<Image> image = decodeWithStb(data, size);
  return image ? std::move(*image) : Image();
}

void writeImage(const std::string& path, const Image& image) {
  const std::string extension = lowerCaseExtension(path);
  if (extension == "png") {
    writeWithStb(path, image, StbFormat::kPng);
  } else if (extension == "jpg" || extension == "jpeg") {
    if (image.channels != 1 && image.channels != 3) throw std::runtime_error(kErrJpegChannels);
    writeWithStb(path, image, StbFormat::kJpeg);
  } else if (extension == "bmp") {
    writeWithStb(path, image, StbFormat::kBmp);
  } else if (extension == "tga") {
    writeWithStb(path, image, StbFormat::kTga);
  } else {
    writePnm(path, image);
  }
}

}  // namespace wup
