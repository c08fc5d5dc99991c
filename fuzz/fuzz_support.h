// Helpers shared by the fuzz targets: checks that end the run, a scratch file per process,
// and the size limits that keep one input fast.
#pragma once

#include <stb_image.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "imageio/stb_guard.h"

namespace wup::fuzz {

// A broken invariant is a finding: report it and abort, which both libFuzzer and the replay
// driver treat as a crash.
#define WUP_FUZZ_CHECK(cond)                                                        \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

// Padded pixels up to which a stream is decoded in full. Larger streams that still fit in
// memory would only make each run slow; the hostile sizes beyond physical memory are decoded,
// since they are refused at once.
constexpr int64_t kMaxDecodedPixels = int64_t(320) * 320;

// Samples up to which an image file is decoded by stb_image. A header of a few bytes can declare
// up to 2^31 samples, which stb allocates and fills from zeros past the end: correct, but
// seconds per input under the sanitizers.
constexpr int64_t kMaxImageFileSamples = int64_t(1) << 22;

// Whether an image file declares more samples than that. Declared sizes may be negative (a
// top-down BMP) or large enough for their product to pass 64 bits.
inline bool declaresTooManySamples(const uint8_t* data, size_t size) {
  int width = 0, height = 0, components = 0;
  return stbCanTakeSafely(data, size) &&
         stbi_info_from_memory(data, int(size), &width, &height, &components) &&
         std::fabs(double(width)) * std::fabs(double(height)) * components >
             double(kMaxImageFileSamples);
}

inline double physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  return pages > 0 && pageSize > 0 ? double(pages) * double(pageSize) : 0.0;
}

inline bool startsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// One file per process for targets whose operation reads a path; removed at exit.
class ScratchFile {
 public:
  static const std::string& path() {
    static ScratchFile file;
    return file.path_;
  }

  // Replaces the file's contents with the given bytes.
  static void write(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path().c_str(), "wb");
    WUP_FUZZ_CHECK(f != nullptr);
    WUP_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
    WUP_FUZZ_CHECK(std::fclose(f) == 0);
  }

 private:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/wup-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    WUP_FUZZ_CHECK(fd >= 0);
    close(fd);
    path_ = pattern;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }

  std::string path_;
};

}  // namespace wup::fuzz
