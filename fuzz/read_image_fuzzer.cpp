// Image files from disk on arbitrary contents: the PNM reader, and loadImage (stb_image with
// the PNM reader as fallback), each a valid Image or one of its own errors.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "imageio/image_file.h"
#include "imageio/pnm.h"

using namespace wup;

namespace {

bool isPnmSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkImage(const Image& image) {
  WUP_FUZZ_CHECK(image.width >= 0 && image.height >= 0);
  WUP_FUZZ_CHECK(image.channels == 1 || image.channels == 3);
  WUP_FUZZ_CHECK(image.samples.size() ==
                 size_t(image.width) * size_t(image.height) * size_t(image.channels));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::ScratchFile::write(data, size);
  const std::string& path = fuzz::ScratchFile::path();

  bool pnmRead = false;
  try {
    const Image image = readImage(path);
    checkImage(image);
    // Only a file whose first word is P5 or P6 gets this far.
    size_t i = 0;
    while (i < size && isPnmSpace(data[i])) ++i;
    WUP_FUZZ_CHECK(i + 2 <= size && data[i] == 'P' && (data[i + 1] == '5' || data[i + 1] == '6'));
    WUP_FUZZ_CHECK(image.channels == (data[i + 1] == '6' ? 3 : 1));
    pnmRead = true;
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    WUP_FUZZ_CHECK(what == kErrPnmMagic || what == kErrPnmTruncated);
  }

  if (fuzz::declaresTooManySamples(data, size)) return 0;
  try {
    checkImage(loadImage(path));
  } catch (const std::runtime_error& e) {
    // The reader's failures are replaced by loadImage's own message; a file that the reader
    // took cannot fail here.
    WUP_FUZZ_CHECK(std::string(e.what()) == kErrCannotReadImage + path);
    WUP_FUZZ_CHECK(!pnmRead);
  }
  return 0;
}
