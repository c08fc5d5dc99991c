#include "imageio/file_output.h"

#include <sys/stat.h>

#include <stdexcept>

#include "imageio/pnm.h"

namespace wup {
namespace {

// Only a regular file is removed after a failed write: a device or pipe named by the caller
// (/dev/stdout, a FIFO) is not ours to unlink.
bool isRegularFile(std::FILE* file) {
  struct stat info;
  return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
}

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

void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces) {
  FilePtr file = openFile(path, "wb");
  if (!file) throw std::runtime_error(kErrCannotWrite + path);
  const bool regular = isRegularFile(file.get());
  const bool written = writeAll(file.get(), pieces);
  const bool closed = std::fclose(file.release()) == 0;  // flushes: late errors show up here
  if (written && closed) return;
  if (regular) std::remove(path.c_str());
  throw std::runtime_error(kErrCannotWrite + path);
}

}  // namespace wup
