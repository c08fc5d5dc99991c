// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/image.h"

namespace wup {

// Makes a uniquely named directory under gtest's temporary directory and deletes it recursively in
// the destructor, so the object must outlive every use of a path from file(). If creation fails
// the path stays empty, which ok() reports and the destructor skips. Check ok() before file(),
// which would otherwise give a path directly under the root.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = ::testing::TempDir() + "wup_test_XXXXXX";
    // mkdtemp overwrites the six X in place, so pattern is the real name only after success.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  bool ok() const { return !path_.empty(); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Samples asSamples(const std::string& bytes) { return Samples(bytes.begin(), bytes.end()); }
inline ByteBuffer asBytes(const std::string& bytes) {
  return ByteBuffer(bytes.begin(), bytes.end());
}

}  // namespace wup
