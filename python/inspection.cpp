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
  info = {readLe32(&h[0]), readLe32(&h[4]), h[8], h[9]};
  return true;
}

}  // namespace wup
