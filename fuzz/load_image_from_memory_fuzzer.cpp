// loadImageFromMemory on arbitrary bytes: a 1- or 3-channel Image whose samples match its size,
// never an error. An Image without samples means nothing was loaded; stb_image accepts PNM
// headers with a zero width or height, so such an Image may carry the other size.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "imageio/image_file.h"

using namespace wup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzz::declaresTooManySamples(data, size)) return 0;
  const Image image = loadImageFromMemory(data, size);
  WUP_FUZZ_CHECK(image.width >= 0 && image.height >= 0);
  WUP_FUZZ_CHECK(image.channels == 1 || image.channels == 3);
  WUP_FUZZ_CHECK(image.samples.size() ==
                 size_t(image.width) * size_t(image.height) * size_t(image.channels));
  return 0;
}
