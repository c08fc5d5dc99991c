/*
 * Reads whole files into memory and writes files from a list of pieces, with every handle owned by
 * a FilePtr. Reading reports failure as an empty optional, while writing throws after closing the
 * file and removing a partial regular one.
 */
#include "imageio/file_io.h"

#include <sys/stat.h>

#include <stdexcept>

#include "imageio/pnm.h"

namespace wup {
namespace {

bool writeAll(std::FILE* file, std::initializer_list<ByteSpan> pieces) {
  for (const ByteSpan& piece : pieces) {
    if (piece.size != 0 && std::fwrite(piece.data, 1, piece.size, file) != piece.size) {
      return false;
    }
  }
  return true;
}

}  // namespace

FilePtr openFile(const std::string& path, const char* mode) {
  return FilePtr(std::fopen(path.c_str(), mode));
}

bool isRegularFile(std::FILE* file) {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<ByteBuffer> readFileBytes(const std::string& path, size_t limit) {
  const FilePtr file = openFile(path, "rb");
  if (!file) return std::nullopt;
  ByteBuffer bytes;
  uint8_t chunk[size_t(1) << 16];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file.get())) > 0) {
    // bytes never exceeds limit, so the subtraction cannot wrap as adding got to the size could.
    if (got > limit - bytes.size()) return std::nullopt;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart.
  if (std::ferror(file.get())) return std::nullopt;
  return bytes;
}

void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces) {
  FilePtr file = openFile(path, "wb");
  if (!file) throw std::runtime_error(kErrCannotWrite + path);
  // Asked while the handle is still open, since the answer is needed after fclose.
  const bool regular = isRegularFile(file.get());
  const bool written = writeAll(file.get(), pieces);
  const bool closed = std::fclose(file.release()) == 0;  // flushes: late errors show up here
  if (written && closed) return;
  if (regular) std::remove(path.c_str());
  throw std::runtime_error(kErrCannotWrite + path);
}

}  // namespace wup
