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
  return ByteBuffer(head + 4, head + kHeaderSize);
}

bool streamInfo(const std::string& path, StreamInfo& info) {
  const ByteBuffer h = readStreamHeader(path);
  if (h.size() != kHeaderSize - 4) return false;
  auto le32 = [&](int i) {
    return uint32_t(h[i]) | uint32_t(h[i + 1]) << 8 | uint32_t(h[i + 2]) << 16 |
           uint32_t(h[i + 3]) << 24;
  };
  info = {le32(0), le32(4), h[8], h[9]};
  return true;
}

}  // namespace wup
