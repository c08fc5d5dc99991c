/*
 * Checks the helpers behind batch runs: output names derived from input paths, PSNR between two
 * images, and reading a whole file with or without a size limit. The name and PSNR tests work on
 * literal values, while the file test writes its own data to the temporary directory and removes
 * it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "imageio/file_io.h"
#include "python/operations.h"

namespace wup {
namespace {

// Both slash kinds separate folders, and only the last dot of the name is cut, so ".." leaves ".".
TEST(BatchNames, StemAndOutputPath) {
  struct Case {
    const char* input;
    const char* stem;
  };
  const Case cases[] = {
      {"photo.png", "photo"},        {"a/b/photo.png", "photo"},  {"a\\b\\photo.png", "photo"},
      {"a\\b/c/photo.jpg", "photo"}, {"a/b\\photo.jpg", "photo"}, {"photo.tar.gz", "photo.tar"},
      {"dir.d/noext", "noext"},      {"x/.png", ""},              {"x/", ""},
      {"", ""},                      {"..", "."},                 {"a.b\\c", "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileStem(c.input), c.stem) << c.input;

  EXPECT_EQ(batchOutputPath("out", "in/photo.png"), "out/photo.wup");
  EXPECT_EQ(batchOutputPath("out/", "in/photo.png"), "out/photo.wup");
  // A separator at the end of the folder is kept as it is; "/" is added only when a non-empty
  // folder lacks one.
  EXPECT_EQ(batchOutputPath("out\\", "in/photo.png"), "out\\photo.wup");
  EXPECT_EQ(batchOutputPath("", "in/photo.png"), "photo.wup");
  EXPECT_EQ(batchOutputPath("./a/../b", "x/.png"), "./a/../b/.wup");
}

TEST(Psnr, IdenticalMismatchedAndKnownError) {
  Image a{2, 1, 1, {10, 20}};
  EXPECT_EQ(psnr(a, a), kPsnrIdentical);
  Image b = a;
  b.samples = {11, 19};  // mse 1
  // The errors are 1 and -1, so the mean square is 1 and the ratio is 255 * 255 / 1 = 65025.
  EXPECT_DOUBLE_EQ(psnr(a, b), 10.0 * std::log10(65025.0));
  // Two samples as before but in another shape, so comparing sample counts alone would not be
  // enough.
  Image other = a;
  other.width = 1;
  other.height = 2;
  EXPECT_EQ(psnr(a, other), kPsnrMismatch);
  Image colour{2, 1, 3, {10, 20, 30, 40, 50, 60}};
  EXPECT_EQ(psnr(a, colour), kPsnrMismatch);
  EXPECT_EQ(psnr(Image{}, Image{}), kPsnrMismatch);
}

TEST(ReadWholeFile, ContentsMissingAndFolder) {
  const std::string path = testing::TempDir() + "wup_read_whole_file.bin";
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 1000);
  // The temporary stream closes at the end of this statement, so the data is on file before the
  // read.
  std::ofstream(path, std::ios::binary) << data;
  const ByteBuffer got = readWholeFile(path);
  EXPECT_EQ(std::string(got.begin(), got.end()), data);
  // A limit is the largest size taken: a file of exactly that many bytes is read whole.
  EXPECT_EQ(readFileBytes(path, data.size()), got);
  EXPECT_EQ(readFileBytes(path, data.size() - 1), std::nullopt);
  // An endless input ends at the limit (image files are read with the image loader's).
  EXPECT_EQ(readFileBytes("/dev/zero", size_t(1) << 20), std::nullopt);
  std::remove(path.c_str());
  EXPECT_TRUE(readWholeFile(path).empty());
  EXPECT_TRUE(readWholeFile(testing::TempDir()).empty());  // a folder opens but cannot be read
}

}  // namespace
}  // namespace wup
