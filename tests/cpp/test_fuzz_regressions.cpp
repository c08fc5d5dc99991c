// Inputs that the fuzz targets found, kept as unit tests. Under the sanitizer build they also
// show that no memory outside the decoders' buffers is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "imageio/image_file.h"
#include "temp_folder.h"

namespace wup {
namespace {

ByteBuffer bytes(std::initializer_list<int> values) {
  return ByteBuffer(values.begin(), values.end());
}

// A JPEG whose Huffman table segment declares 16 x 17 = 272 codes, more than the 256 a table
// holds; stb_image 2.27 stores all of them past the end of its table.
ByteBuffer oversizedHuffmanTable() {
  ByteBuffer jpeg(7 + 16, 0x11);
  const uint8_t head[7] = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x13, 0x00};
  std::copy(head, head + 7, jpeg.begin());
  return jpeg;
}

// The same behind a fill byte: stb_image skips any number of 0xFF before the start marker.
ByteBuffer oversizedHuffmanTableAfterFill() {
  const ByteBuffer jpeg = oversizedHuffmanTable();
  ByteBuffer filled(jpeg.size() + 1, 0xFF);
  std::copy(jpeg.begin(), jpeg.end(), filled.begin() + 1);
  return filled;
}

// A binary PGM whose width does not fit an int; stb_image 2.27 overflows while reading it.
ByteBuffer oversizedPnmWidth() {
  const std::string header = "P5 3000000000 1 255\n";
  return ByteBuffer(header.begin(), header.end());
}

// A PNG whose first IDAT chunk is empty.
ByteBuffer emptyFirstIdat() {
  return bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',  // signature
                0,    0,   0,   13,  'I',  'H',  'D',  'R',  0, 0, 0, 4, 0,
                0,    0,   4,   8,   2,    0,    0,    0,    0, 0, 0, 0, 0,
                0,    0,   0,   'I', 'D',  'A',  'T',  0,    0, 0, 0});
}

TEST(FuzzRegressions, DamagedImageFilesLoadAsNothing) {
  TempFolder dir;
  ASSERT_TRUE(dir.ok());
  for (const ByteBuffer& file : {oversizedHuffmanTable(), oversizedHuffmanTableAfterFill(),
                                 oversizedPnmWidth(), emptyFirstIdat()}) {
    const Image image = loadImageFromMemory(file);
    EXPECT_TRUE(image.samples.empty());
    const std::string path = dir.file("damaged");
    writeBytes(path, std::string(file.begin(), file.end()));
    try {
      loadImage(path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), kErrCannotReadImage + path);
    }
  }
}

}  // namespace
}  // namespace wup
