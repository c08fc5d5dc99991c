// decodeImage on arbitrary bytes: a result of the header's size or one of the decoder's
// refusals, never anything else.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>

#include "codec/image_codec.h"
#include "codec/stream_header.h"
#include "fuzz/fuzz_support.h"

using namespace wup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StreamHeader header;
  try {
    header = parseStreamHeader(data, size);
  } catch (const std::runtime_error& refusal) {
    // decodeImage must refuse the same bytes with the same message.
    try {
      decodeImage(data, size);
    } catch (const std::runtime_error& e) {
      WUP_FUZZ_CHECK(std::string(e.what()) == refusal.what());
      return 0;
    }
    WUP_FUZZ_CHECK(!"decodeImage accepted a header that parseStreamHeader refused");
  }

  const bool fits = paddedSizeFits(header.width, header.height);
  const int64_t pixels =
      fits ? int64_t(paddedSize(int32_t(header.width))) * paddedSize(int32_t(header.height)) : 0;
  const bool overMemory = double(pixels) * kWorkingBytesPerPixel > fuzz::physicalMemoryBytes();
  // Sizes between the two would decode correctly but take seconds each.
  if (fits && !overMemory && pixels > fuzz::kMaxDecodedPixels) return 0;

  try {
    const Image image = decodeImage(data, size);
    WUP_FUZZ_CHECK(fits && !overMemory);
    WUP_FUZZ_CHECK(uint32_t(image.width) == header.width);
    WUP_FUZZ_CHECK(uint32_t(image.height) == header.height);
    WUP_FUZZ_CHECK(image.channels == 1 || image.channels == 3);
    WUP_FUZZ_CHECK(image.samples.size() ==
                   size_t(image.width) * size_t(image.height) * size_t(image.channels));
  } catch (const std::bad_alloc&) {
    // Only the working-memory refusal may answer with an allocation failure here.
    WUP_FUZZ_CHECK(overMemory);
  } catch (const std::runtime_error& e) {
    WUP_FUZZ_CHECK(fuzz::startsWith(e.what(), "decodeImage: "));
  }
  return 0;
}
