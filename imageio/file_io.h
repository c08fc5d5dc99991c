// Owned FILE handles, whole-file reading and the one checked way every output file is written.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "codec/image.h"
#include "imageio/pnm.h"

namespace wup {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The path is handed to fopen as the bytes received. Empty on failure.
FilePtr openFile(const std::string& path, const char* mode);

// A plain file, as opposed to a device, pipe or folder: only such a file has a size that
// seeking reports truthfully, and only such a file is ours to remove after a failed write.
bool isRegularFile(std::FILE* file);

// Every byte of the file, read in chunks (pipes have no size to trust). Nothing when it cannot
// be opened, a read fails (a folder, an I/O fault) or it holds more than `limit` bytes.
std::optional<ByteBuffer> readFileBytes(const std::string& path, size_t limit = SIZE_MAX);

struct ByteSpan {
  const uint8_t* data;
  size_t size;
};

// The file a write goes to before it replaces its target, so that a failed or interrupted
// write never costs the file it would have replaced. It lies in the target's folder and is
// named kPartPrefix + NAME + kPartSuffix + EXT for a target NAME whose extension is EXT (".png";
// none when it has none), so that writers choosing a format by extension see the target's.
// That name is the same for every write of a target: one left by a run that was killed is
// taken over and replaced by the next write of the same target. It is locked (flock) while it
// is written; a target being written by another writer at the same time gets a name with six
// more characters before EXT instead, and the last rename wins.
// A target that exists and is not a regular file (a device, a pipe) is written directly, and a
// symbolic link is followed to the file it names.
constexpr const char* kPartPrefix = ".";
constexpr const char* kPartSuffix = ".part";

class PartFile {
 public:
  // Throws WriteError (kErrCannotWrite + target) when the part file cannot be created.
  explicit PartFile(const std::string& target);
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() { discard(); }

  // Where to write: the part file, or the target itself when it is written directly.
  const std::string& path() const { return path_; }
  const std::string& target() const { return target_; }
  // Syncs the part file and renames it over the target, with the mode of the file it replaces
  // (else the usual mode of new files). Throws WriteError (kErrCannotWrite + target).
  void commit();
  // Removes the part file unless it was committed; nothing for a direct write.
  void discard() noexcept;

 private:
  std::string target_, path_, renameTo_;
  int lockFd_ = -1;
};

// Creates or truncates path through a PartFile and writes the pieces one after another. When
// the file cannot be created, written completely or closed, the target stays as it was and
// WriteError with kErrCannotWrite + path is thrown.
void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces);

// A failed write: the message kErrCannotWrite + target, and the errno that explains it.
struct WriteError : std::runtime_error {
  WriteError(const std::string& target, int error)
      : std::runtime_error(kErrCannotWrite + target), error(error == 0 ? EIO : error) {}
  int error;
};
[[noreturn]] inline void throwCannotWrite(const std::string& target, int error) {
  throw WriteError(target, error);
}

}  // namespace wup
