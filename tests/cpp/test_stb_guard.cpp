#include <gtest/gtest.h>

#include <string>

#include "imageio/image_file.h"
#include "imageio/stb_guard.h"

namespace wup {
namespace {

ByteBuffer bytesOf(const std::string& s) { return ByteBuffer(s.begin(), s.end()); }

bool guardTakes(const ByteBuffer& b) { return stbCanTakeSafely(b.data(), b.size()); }

// SOI, a DHT segment with one table of `codes` codes (spread over the 16 counts), then EOI.
ByteBuffer jpegWithHuffmanTable(int codes) {
  ByteBuffer j = {0xFF, 0xD8, 0xFF, 0xC4};
  const int length = 2 + 17 + codes;
  j.push_back(uint8_t(length >> 8));
  j.push_back(uint8_t(length));
  j.push_back(0x00);
  for (int i = 0; i < 16; ++i) j.push_back(uint8_t(codes / 16 + (i < codes % 16)));
  for (int i = 0; i < codes; ++i) j.push_back(uint8_t(i));
  j.insert(j.end(), {0xFF, 0xD9});
  return j;
}

TEST(StbGuard, HuffmanTablesOfMoreThan256CodesAreRefused) {
  EXPECT_TRUE(guardTakes(jpegWithHuffmanTable(162)));
  EXPECT_TRUE(guardTakes(jpegWithHuffmanTable(256)));
  EXPECT_FALSE(guardTakes(jpegWithHuffmanTable(257)));
  EXPECT_FALSE(guardTakes(jpegWithHuffmanTable(16 * 255)));
  EXPECT_TRUE(loadImageFromMemory(jpegWithHuffmanTable(272)).samples.empty());
  // Fill bytes before the start-of-image marker still make a JPEG for stb_image.
  ByteBuffer filled = jpegWithHuffmanTable(300);
  filled.insert(filled.begin(), 3, 0xFF);
  EXPECT_FALSE(guardTakes(filled));
}

// SOI, a DQT segment defining quantisation table 0 (unless left out), DHT segments defining DC
// table 0 and AC table 0 (one code each), a frame header of the given kind (0xC0 baseline, 0xC2
// progressive) whose one component uses quantisation table 0, then a scan of that component
// naming `tables` (DC number << 4 | AC number) with the given spectral start and successive
// approximation. `frameTable` is the quantisation table the frame's component names.
ByteBuffer jpegScan(int frame, int tables, int spectralStart = 0, int approximation = 0,
                    bool quantisation = true, int frameTable = 0) {
  ByteBuffer j = {0xFF, 0xD8};
  if (quantisation) {
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 0x01);
  }
  for (int table : {0x00, 0x10}) {
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, uint8_t(table), 0x01});
    j.insert(j.end(), 15, 0x00);
    j.push_back(0x00);  // the one symbol
  }
  j.insert(j.end(), {0xFF, uint8_t(frame), 0x00, 0x0B, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01,
                     0x01, 0x11, uint8_t(frameTable)});
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, uint8_t(tables),
                     uint8_t(spectralStart), 0x3F, uint8_t(approximation)});
  j.insert(j.end(), {0x12, 0x34, 0xFF, 0xD9});
  return j;
}

TEST(StbGuard, ScansMustUseDefinedTables) {
  EXPECT_TRUE(guardTakes(jpegScan(0xC0, 0x00)));
  EXPECT_FALSE(guardTakes(jpegScan(0xC0, 0x10)));  // DC table 1 never defined
  EXPECT_FALSE(guardTakes(jpegScan(0xC0, 0x03)));  // nor AC table 3
  EXPECT_TRUE(guardTakes(jpegScan(0xC0, 0x44)));   // out of range: stb_image refuses it itself
  // Progressive scans decode with only some of the tables they name: DC scans (spectral start
  // 0) with the DC table, and only the first of them; AC scans with the AC table.
  EXPECT_TRUE(guardTakes(jpegScan(0xC2, 0x03)));
  EXPECT_FALSE(guardTakes(jpegScan(0xC2, 0x10)));
  EXPECT_TRUE(guardTakes(jpegScan(0xC2, 0x13, 0, 0x10)));
  EXPECT_TRUE(guardTakes(jpegScan(0xC2, 0x30, 1)));
  EXPECT_FALSE(guardTakes(jpegScan(0xC2, 0x02, 1)));
  EXPECT_TRUE(loadImageFromMemory(jpegScan(0xC0, 0x10)).samples.empty());
  // The frame's quantisation table, too.
  EXPECT_FALSE(guardTakes(jpegScan(0xC0, 0x00, 0, 0, false)));
  EXPECT_FALSE(guardTakes(jpegScan(0xC2, 0x00, 0, 0, false)));
  EXPECT_FALSE(guardTakes(jpegScan(0xC0, 0x00, 0, 0, true, 3)));  // only table 0 defined
  EXPECT_TRUE(guardTakes(jpegScan(0xC0, 0x00, 0, 0, true, 4)));   // stb_image refuses it itself
}

TEST(StbGuard, HuffmanLookalikeInsideAnotherSegmentIsNotATable) {
  // An APP1 segment whose payload holds FF C4 and large "counts": skipped by its length.
  ByteBuffer j = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x14, 0xFF, 0xC4, 0x00, 0x20, 0x00};
  for (int i = 0; i < 15; ++i) j.push_back(0xF0);
  j.insert(j.end(), {0xFF, 0xD9});
  EXPECT_TRUE(guardTakes(j));
}

TEST(StbGuard, PnmHeaderNumbersMustFitAnInt) {
  EXPECT_TRUE(guardTakes(bytesOf("P5 2147483647 0 255\n")));
  EXPECT_FALSE(guardTakes(bytesOf("P5 2147483648 0 255\n")));
  EXPECT_FALSE(guardTakes(bytesOf("P6\n# c\n1 30000000000 255\n")));
  EXPECT_FALSE(guardTakes(bytesOf("P5 1 1 99999999999\n")));
  // Digits in the raster are samples, not header numbers.
  EXPECT_TRUE(guardTakes(bytesOf("P5 12 1 255\n012345678901")));
  EXPECT_TRUE(guardTakes(bytesOf("P3 99999999999 1 255\n")));  // not a format stb reads
  EXPECT_TRUE(guardTakes(ByteBuffer()));
}

TEST(StbGuard, PnmRasterMustBeWhole) {
  const std::string grey = "P5 4 4 255\n", colour = "P6\n# c\n4 4 255\n", deep = "P5 2 2 65535 ";
  const struct {
    std::string header;
    size_t rasterBytes, needed;
  } cases[] = {{grey, 16, 16}, {grey, 15, 16}, {grey, 40, 16}, {colour, 48, 48},
               {colour, 47, 48}, {colour, 0, 48}, {deep, 8, 8}, {deep, 7, 8}};
  for (const auto& c : cases) {
    ByteBuffer file = bytesOf(c.header);
    file.resize(file.size() + c.rasterBytes, 77);
    EXPECT_EQ(guardTakes(file), c.rasterBytes >= c.needed) << c.header << c.rasterBytes;
    const Image image = loadImageFromMemory(file);
    EXPECT_EQ(image.samples.empty(), c.rasterBytes < c.needed) << c.header << c.rasterBytes;
    if (!image.samples.empty()) {
      EXPECT_EQ(image.samples[0], 77);
    }
  }
}

}  // namespace
}  // namespace wup
