#include "imageio/pnm.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iomanip>
#include <limits>
#include <locale>
#include <stdexcept>

#include "imageio/file_io.h"

namespace wup {
namespace {

// The six white-space characters of the C locale.
bool isPnmSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The raster is read a chunk at a time, so a header that announces more bytes than the file
// holds costs at most one chunk of memory before it is refused.
constexpr uint64_t kReadChunk = uint64_t{1} << 20;

Samples readRaster(std::istream& in, uint64_t count) {
  Samples bytes;
  while (bytes.size() < count) {
    const size_t start = bytes.size();
    const size_t n = static_cast<size_t>(std::min(kReadChunk, count - start));
    bytes.resize(start + n);
    in.read(reinterpret_cast<char*>(bytes.data() + start), static_cast<std::streamsize>(n));
    if (!in) throw std::runtime_error(kErrPnmTruncated);
  }
  return bytes;
}

}  // namespace

void skipPnmSpace(std::istream& in) {
  for (;;) {
    const int c = in.peek();
    if (c == '#') {
      in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    } else if (c != std::char_traits<char>::eof() && isPnmSpace(c)) {
      in.get();
    } else {
      return;
    }
  }
}

namespace {

// Bytes in memory as a read-only stream buffer, without a copy.
class MemoryBuffer : public std::streambuf {
 public:
  MemoryBuffer(const uint8_t* data, size_t size) {
    char* begin = const_cast<char*>(reinterpret_cast<const char*>(data));
    setg(begin, begin, begin + size);
  }
};

struct PnmHeader {
  int32_t width = 0, height = 0, channels = 1;
};

PnmHeader readPnmHeader(std::istream& in) {
  in.imbue(std::locale::classic());

  // At most three characters are taken: enough to tell "P5" from "P5#" or "P55".
  std::string magic;
  in >> std::setw(3) >> magic;
  if (magic != "P5" && magic != "P6") throw std::runtime_error(kErrPnmMagic);

  Image image;
  int32_t maxValue = 0;  // read past, never used: samples are single bytes as they stand
  skipPnmSpace(in);
  in >> image.width;
  skipPnmSpace(in);
  in >> image.height;
  skipPnmSpace(in);
  in >> maxValue;
  in.get();  // exactly one character ends the header, whatever it is
  if (!in || image.width < 0 || image.height < 0) throw std::runtime_error(kErrPnmTruncated);

  image.channels = magic == "P6" ? 3 : 1;
  return {image.width, image.height, image.channels};
}

Image readPnm(std::istream& in) {
  const PnmHeader header = readPnmHeader(in);
  Image image;
  image.width = header.width;
  image.height = header.height;
  image.channels = header.channels;
  // Below 2^31 * 2^31 * 3 < 2^64.
  const uint64_t count = uint64_t(image.height) * uint64_t(image.channels) * uint64_t(image.width);
  image.samples = readRaster(in, count);
  return image;
}

}  // namespace

Image readImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(kErrPnmCannotOpen + path);
  return readPnm(in);
}

Image readImage(const uint8_t* data, size_t size) {
  MemoryBuffer buffer(data, size);
  std::istream in(&buffer);
  return readPnm(in);
}

bool pnmSize(const uint8_t* data, size_t size, int32_t& width, int32_t& height) {
  MemoryBuffer buffer(data, size);
  std::istream in(&buffer);
  try {
    const PnmHeader header = readPnmHeader(in);
    width = header.width;
    height = header.height;
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

void writePnm(const std::string& path, const Image& image) {
  const std::string header = std::string(image.channels == 3 ? "P6\n" : "P5\n") +
                             std::to_string(image.width) + " " + std::to_string(image.height) +
                             "\n255\n";
  writeFileChecked(path, {{reinterpret_cast<const uint8_t*>(header.data()), header.size()},
                          {image.samples.data(), image.samples.size()}});
}

}  // namespace wup
