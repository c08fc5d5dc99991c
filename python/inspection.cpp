#include <cstdio>

#include "codec/stream_header.h"
#include "imageio/file_io.h"
#include "python/operations.h"

namespace wup {

ByteBuffer readStreamHeader(const std::string& path) {
  const FilePtr f = openFile(path, "rb");
  if (!f) return {};
  uint8_t head[kHeaderSize];
  const size_t got = std::fread(head, 1, kHeaderSize, f.get());
  // Only the first two magic bytes are compared: files are told apart by "NC".
  if (got != kHeaderSize || head[0] != kMagic[0] || head[1] != kMagic[1]) return {};
  return ByteBuffer(head + kHeaderWidthOffset, head + kHeaderSize);
}

bool streamInfo(const std::string& path, StreamInfo& info) {
  const ByteBuffer h = readStreamHeader(path);
  // The fields at their offsets in the stream, less the magic's.
  constexpr size_t m = kHeaderWidthOffset;
  if (h.size() != kHeaderSize - m) return false;
  info = {readLe32(&h[kHeaderWidthOffset - m]), readLe32(&h[kHeaderHeightOffset - m]),
          h[kHeaderQualityOffset - m], h[kHeaderChannelsOffset - m]};
  return true;
}

}  // namespace wup
