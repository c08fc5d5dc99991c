/*
 * Checks the PNM reader and writer byte by byte. Most cases store literal bytes in a temporary
 * folder, read them with readImage and compare either the image or the exact error text; the
 * writer is checked against the expected header and raster, and once by reading its output back.
 * The last test provokes write failures with a missing folder and, where available, a device that
 * accepts no data.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "imageio/pnm.h"
#include "temp_folder.h"

namespace wup {
namespace {

using namespace std::string_literals;

// Discards the image and keeps only the message; the fixed text returned on success makes a
// wrongly accepted file fail the comparison.
std::string readError(const std::string& path) {
  try {
    readImage(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Exactly one whitespace character after the maximum value ends the header, and the raster starts
// right behind it. Its length is width * height * channels; bytes beyond that are ignored, and a
// zero width gives an empty image instead of an error.
TEST(Pnm, ReadsHeaderQuirks) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t width, height, channels;
    std::string samples;
  };
  const Case cases[] = {
      {"comment line", "P5\n# made by hand\n3 2\n255\nabcdef", 3, 2, 1, "abcdef"},
      {"spaces only", "P6 2 1 255 ABCDEF", 2, 1, 3, "ABCDEF"},
      {"comments everywhere", "P5 #a\n2#b\n\t1 # c\n255\txy", 2, 1, 1, "xy"},
      // Only the carriage return ends the header: the line feed is the first sample.
      {"carriage return", "P5\n3 2\n255\r\nabcdef", 3, 2, 1, "\nabcde"},
      // The maximum value is never used: 16-bit samples are read as single bytes.
      {"16-bit maximum", "P5\n2 1\n65535\n\x01\x02\x03\x04", 2, 1, 1, "\x01\x02"},
      {"bytes after the raster", "P5 1 1 255\nab", 1, 1, 1, "a"},
      {"zero width", "P5\n0 4\n255\n", 0, 4, 1, ""},
  };
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  for (const Case& c : cases) {
    const std::string path = folder.file("in.pnm");
    writeBytes(path, c.bytes);
    const Image image = readImage(path);
    EXPECT_EQ(image.width, c.width) << c.name;
    EXPECT_EQ(image.height, c.height) << c.name;
    EXPECT_EQ(image.channels, c.channels) << c.name;
    EXPECT_EQ(image.samples, asSamples(c.samples)) << c.name;
  }
}

// Two errors cover the malformed files: one when the first word is not exactly P5 or P6, the other
// for a bad number, a negative size or too few raster bytes. "P5#note" fails the first check
// because the comment is part of the word.
TEST(Pnm, RefusesBadFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Case cases[] = {
      {"empty file", "", kErrPnmMagic},
      {"ASCII grey", "P2\n1 1\n255\n7\n", kErrPnmMagic},
      {"ASCII colour", "P3\n1 1\n255\n1 2 3\n", kErrPnmMagic},
      {"comment before magic", "# note\nP5\n1 1\n255\nx", kErrPnmMagic},
      {"comment glued to magic", "P5#note\n1 1\n255\nx", kErrPnmMagic},
      {"longer word", "P55 1 1 255\nx", kErrPnmMagic},
      {"short raster", "P6\n4 4\n255\n" + std::string(47, 'x'), kErrPnmTruncated},
      {"no raster end", "P5\n1 1\n255", kErrPnmTruncated},
      {"letter for width", "P5\nx 1\n255\nx", kErrPnmTruncated},
      {"width beyond 32 bits", "P5\n99999999999 1\n255\nx", kErrPnmTruncated},
      {"negative width", "P5\n-3 2\n255\n" + std::string(6, 'x'), kErrPnmTruncated},
      {"negative height", "P5\n3 -2\n255\n" + std::string(6, 'x'), kErrPnmTruncated},
      // -3 x -2 x 1 is a positive 6, and 6 bytes follow.
      {"both negative", "P5\n-3 -2\n255\n" + std::string(6, 'x'), kErrPnmTruncated},
      // Announces far more than can be allocated; must be refused without trying.
      {"huge sizes", "P6\n2147483647 2147483647\n255\nabc", kErrPnmTruncated},
      {"4 GiB announced", "P5\n65536 65536\n255\nabc", kErrPnmTruncated},
  };
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  for (const Case& c : cases) {
    const std::string path = folder.file("in.pnm");
    writeBytes(path, c.bytes);
    EXPECT_EQ(readError(path), c.error) << c.name;
  }
  // Here the path is part of the message, unlike in the errors about contents.
  EXPECT_EQ(readError(folder.file("missing.pgm")), kErrPnmCannotOpen + folder.file("missing.pgm"));
}

// Comments run to the end of their line, and the next character is left unread for the caller. A
// comment without a line feed runs to the end of the input, which must end the loop too.
TEST(Pnm, SkipPnmSpaceStopsAtFirstOtherCharacter) {
  std::istringstream in(" \t\r\n\v\f# one\n#two\n  12 ");
  skipPnmSpace(in);
  EXPECT_EQ(in.peek(), '1');
  std::istringstream unterminated(" # comment to the end");
  skipPnmSpace(unterminated);
  EXPECT_EQ(unterminated.peek(), std::char_traits<char>::eof());
}

TEST(Pnm, WritesExactHeaderAndRaster) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const Image grey{3, 2, 1, asSamples("abcdef")};
  writePnm(folder.file("grey.pgm"), grey);
  EXPECT_EQ(readBytes(folder.file("grey.pgm")), "P5\n3 2\n255\nabcdef");

  Image rgb{640, 480, 3, {}};
  rgb.samples.resize(640 * 480 * 3);
  // The factor 7 is odd, so the samples run through all 256 byte values, line feeds and zeros
  // included; a write in text form would change them.
  for (size_t i = 0; i < rgb.samples.size(); ++i) rgb.samples[i] = uint8_t(i * 7);
  writePnm(folder.file("rgb.ppm"), rgb);
  const std::string written = readBytes(folder.file("rgb.ppm"));
  // The header takes 3 + 8 + 4 = 15 bytes for its three lines.
  ASSERT_EQ(written.size(), 15u + rgb.samples.size());
  EXPECT_EQ(written.substr(0, 15), "P6\n640 480\n255\n");

  const Image back = readImage(folder.file("rgb.ppm"));
  EXPECT_EQ(back.width, 640);
  EXPECT_EQ(back.height, 480);
  EXPECT_EQ(back.channels, 3);
  EXPECT_EQ(back.samples, rgb.samples);
}

TEST(Pnm, WriteReplacesLongerFile) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string path = folder.file("out.pgm");
  writeBytes(path, std::string(1000, 'z'));
  writePnm(path, Image{1, 1, 1, {42}});
  // The sample 42 is the character '*'. The file is 12 bytes long, so none of the 1000 old ones
  // may remain behind it.
  EXPECT_EQ(readBytes(path), "P5\n1 1\n255\n*");
}

TEST(Pnm, WriteFailuresAreReported) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const Image image{2, 2, 1, {1, 2, 3, 4}};
  const std::string missing = folder.file("no such folder/out.pgm");
  try {
    writePnm(missing, image);
    // Reached only if writePnm returns normally, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), kErrCannotWrite + missing);
  }

  // Opens fine, but no byte can be stored: the failure surfaces on writing or closing, and a
  // device is never removed.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  try {
    writePnm("/dev/full", image);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), kErrCannotWrite + "/dev/full"s);
  }
  // The device must still exist, although a failed write to a regular file may be followed by its
  // removal.
  EXPECT_EQ(access("/dev/full", F_OK), 0);
}

}  // namespace
}  // namespace wup
