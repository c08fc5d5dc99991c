// The stream header readers on arbitrary bytes: the codec's parser and the inspection
// functions' file reader must agree with the header's byte layout.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codec/stream_header.h"
#include "fuzz/fuzz_support.h"
#include "python/operations.h"

using namespace wup;

namespace {

// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int. Bytes 01 02 00 00 give 513.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Works out from the raw bytes which outcome is due, testing length, magic and dimensions in that
// order, and demands exactly that from the parser. An empty refusal means the parser accepted; an
// exception other than runtime_error escapes and ends the run.
void checkParser(const uint8_t* data, size_t size) {
  std::string refusal;
  StreamHeader h;
  try {
    h = parseStreamHeader(data, size);
  } catch (const std::runtime_error& e) {
    refusal = e.what();
  }
  if (size < kHeaderSize) {
    WUP_FUZZ_CHECK(refusal == kErrTooSmall);
    return;
  }
  if (std::memcmp(data, kMagic, 4) != 0) {
    WUP_FUZZ_CHECK(refusal == kErrBadMagic);
    return;
  }
  const uint32_t width = le32(data + 4), height = le32(data + 8);
  // Both sides must lie in 1 to 2^31 - 1, so the int32_t casts below keep their value.
  const bool sizeOk = width != 0 && width < 0x80000000u && height != 0 && height < 0x80000000u;
  if (!sizeOk) {
    WUP_FUZZ_CHECK(refusal == kErrDecodeBadSize);
    return;
  }
  WUP_FUZZ_CHECK(refusal.empty());
  WUP_FUZZ_CHECK(h.width == width && h.height == height);
  WUP_FUZZ_CHECK(h.quality == data[12] && h.channels == data[13]);

  // Writing the fields back gives the same 14 bytes.
  ByteBuffer again;
  writeStreamHeader(again, h);
  WUP_FUZZ_CHECK(again.size() == kHeaderSize && std::memcmp(again.data(), data, kHeaderSize) == 0);

  // The padded sizes either fit the codec's 32-bit arithmetic exactly or are refused.
  if (paddedSizeFits(width, height)) {
    const int64_t wp = paddedSize(int32_t(width)), hp = paddedSize(int32_t(height));
    // A width of 65 pads to 128, 63 more; a width of 64 stays as it is.
    WUP_FUZZ_CHECK(wp >= width && wp - width < 64 && wp % 64 == 0);
    WUP_FUZZ_CHECK(hp >= height && hp - height < 64 && hp % 64 == 0);
    WUP_FUZZ_CHECK(wp * hp <= INT32_MAX);
  } else {
    // The rounding is redone in 64 bits, where even the largest sides, each padded to 2^31,
    // multiply to 2^62 without overflow.
    WUP_FUZZ_CHECK((int64_t(width) + 63) / 64 * 64 * ((int64_t(height) + 63) / 64 * 64) >
                   INT32_MAX);
  }
  const float step = quantiserStep(h.quality);
  WUP_FUZZ_CHECK(step >= 1.0f && step <= 71.0f);
  if (h.quality > 100) WUP_FUZZ_CHECK(step == 1.0f);
}

void checkFileReader(const uint8_t* data, size_t size) {
  fuzz::ScratchFile::write(data, size);
  const ByteBuffer fields = readStreamHeader(fuzz::ScratchFile::path());
  // Only two magic bytes count here, so a header that checkParser expects to be refused can still
  // be readable.
  const bool isStream = size >= kHeaderSize && data[0] == 'N' && data[1] == 'C';
  StreamInfo info{};
  const bool hasInfo = streamInfo(fuzz::ScratchFile::path(), info);
  WUP_FUZZ_CHECK(hasInfo == isStream);
  if (!isStream) {
    WUP_FUZZ_CHECK(fields.empty());
    return;
  }
  WUP_FUZZ_CHECK(fields.size() == 10 && std::memcmp(fields.data(), data + 4, 10) == 0);
  WUP_FUZZ_CHECK(info.width == le32(data + 4) && info.height == le32(data + 8));
  WUP_FUZZ_CHECK(info.quality == data[12] && info.channels == data[13]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkParser(data, size);
  checkFileReader(data, size);
  return 0;
}
