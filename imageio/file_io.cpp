#include "imageio/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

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

namespace {

// The mode new files get: 0666 without the process's umask, read where the system shows it
// (setting the umask to read it would race with other threads).
mode_t newFileMode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return 0666 & ~mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 0644;
}

// The part file `path` created or taken over and locked; -1 with errno set when it cannot be,
// or with errno EWOULDBLOCK when another writer holds it.
int lockPart(const std::string& path, bool exclusive) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : 0),
                          0600);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    // The name may have been renamed into place or removed by its writer between the open and
    // the lock: only a part file still under its name is ours.
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        S_ISREG(opened.st_mode)) {
      if (::ftruncate(fd, 0) == 0) return fd;
    }
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

PartFile::PartFile(const std::string& target) : target_(target), path_(target) {
  std::string real = target;
  struct stat info;
  if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(target.c_str(), resolved) == nullptr) return;  // dangling: written as named
    real = resolved;
    if (::stat(real.c_str(), &info) != 0) return;
  } else if (::lstat(target.c_str(), &info) != 0) {
    info.st_mode = S_IFREG;  // a new file
  }
  if (!S_ISREG(info.st_mode)) return;  // a device or pipe: written directly

  const size_t slash = real.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  std::string part = folder + kPartPrefix + name + kPartSuffix;
  int fd = lockPart(part + ext, false);
  if (fd < 0 && errno == EWOULDBLOCK) {
    // Another writer of the same target: a name of our own, made as mkstemps makes it.
    std::string unique = part + "XXXXXX" + ext;
    const int made = ::mkstemps(unique.data(), int(ext.size()));
    if (made >= 0) {
      ::close(made);
      fd = lockPart(unique, false);
      part = unique.substr(0, unique.size() - ext.size());
    }
  }
  if (fd < 0) throwCannotWrite(target, errno);
  lockFd_ = fd;
  path_ = part + ext;
  renameTo_ = real;
}

void PartFile::commit() {
  if (lockFd_ < 0) return;
  struct stat old;
  const mode_t mode = ::stat(renameTo_.c_str(), &old) == 0 ? old.st_mode & 07777 : newFileMode();
  if (::fchmod(lockFd_, mode) != 0 || ::fsync(lockFd_) != 0 ||
      std::rename(path_.c_str(), renameTo_.c_str()) != 0) {
    const int error = errno;
    discard();
    throwCannotWrite(target_, error);
  }
  ::close(lockFd_);
  lockFd_ = -1;
}

void PartFile::discard() noexcept {
  if (lockFd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(lockFd_);
  lockFd_ = -1;
}

void writeFileChecked(const std::string& path, std::initializer_list<ByteSpan> pieces) {
  PartFile part(path);
  FilePtr file = openFile(part.path(), "wb");
  if (!file) throwCannotWrite(path, errno);
  const bool written = writeAll(file.get(), pieces);
  const int error = errno;
  const bool closed = std::fclose(file.release()) == 0;  // flushes: late errors show up here
  if (!written || !closed) throwCannotWrite(path, written ? errno : error);
  part.commit();
}

}  // namespace wup
