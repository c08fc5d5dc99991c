/*
 * Exercises loading, header probing and saving of images against real files and in-memory buffers.
 * Small computed pictures are saved through writeImage, and the resulting bytes are then
 * classified by signature, compared with stb_image_write's own output and decoded again, so a
 * fault in one path is not hidden by the same fault in the other. Failure tests turn the thrown
 * error into a string and then look at the folder for leftovers. Tests that touch the disk work in
 * a TempFolder of their own, but the write-limit guard changes process-wide state, so nothing else
 * should be writing files while it is alive.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "imageio/file_io.h"
#include "imageio/image_file.h"
#include "imageio/pnm.h"
#include "temp_folder.h"

namespace wup {
namespace {

// Samples are interleaved, row by row. Values wrap modulo 256, but the 33 x 17 x 3 picture used
// below peaks at 32 * 3 + 16 * 2 + 2 * 60 = 248, so there no wrap occurs. Any channel count is
// accepted, which lets the JPEG test build the 2 and 4 channel images it expects to be refused.
Image gradient(int32_t width, int32_t height, int32_t channels) {
  Image image{width, height, channels, {}};
  image.samples.resize(size_t(width) * size_t(height) * size_t(channels));
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        image.samples[(size_t(y) * width + x) * channels + c] = uint8_t(x * 3 + y * 2 + c * 60);
      }
    }
  }
  return image;
}

// Overwrites the gradient with the top byte of a linear congruential generator. The fixed seed
// makes runs repeatable, and the lack of pattern keeps the compressing formats from shrinking the
// file below the write limit that the failure test sets.
Image noise(int32_t width, int32_t height, int32_t channels) {
  Image image = gradient(width, height, channels);
  uint32_t state = 12345;
  for (uint8_t& s : image.samples) {
    state = state * 1103515245u + 12345u;
    s = uint8_t(state >> 24);
  }
  return image;
}

// Write callback for stb_image_write: context is the std::string given to the encoder. It appends
// rather than assigns, so the result is right however many pieces the encoder delivers.
void appendTo(void* context, void* data, int size) {
  std::string& out = *static_cast<std::string*>(context);
  out.append(static_cast<const char*>(data), size_t(size));
}

// A PNG of the given pixels, made by the encoder directly, so any component count is possible.
template <class Bytes>
std::string pngBytes(int width, int height, int components, const Bytes& pixels) {
  std::string out;
  // The stride of width * components means rows are packed without padding. EXPECT is used because
  // ASSERT needs a function returning void.
  EXPECT_TRUE(stbi_write_png_to_func(appendTo, &out, width, height, components, pixels.data(),
                                     width * components));
  return out;
}

// A call that does not throw yields "no error", so comparing the result with an expected message
// also fails when the exception is missing. Only std::runtime_error is turned into text; another
// exception type escapes and fails the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

bool exists(const std::string& path) {
  return std::filesystem::exists(path);
}

// One and two components give one channel, three and four give three. The alpha values 99 and 98
// occur nowhere in the expected samples, so an alpha byte copied by mistake shows up.
TEST(ImageFile, ReduceChannelsDropsAlpha) {
  struct Case {
    int32_t components;
    std::vector<uint8_t> pixels;  // two pixels
    int32_t channels;
    Samples samples;
  };
  const Case cases[] = {
      {1, {10, 20}, 1, {10, 20}},
      {2, {10, 99, 20, 98}, 1, {10, 20}},
      {3, {1, 2, 3, 4, 5, 6}, 3, {1, 2, 3, 4, 5, 6}},
      {4, {1, 2, 3, 99, 4, 5, 6, 98}, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const Image image = reduceChannels(c.pixels.data(), 2, 1, c.components);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    EXPECT_EQ(image.channels, c.channels) << c.components << " components";
    EXPECT_EQ(image.samples, c.samples) << c.components << " components";
  }
}

TEST(ImageFile, LoadsPngOfEveryComponentCount) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // 2 x 2 pixels, component k of pixel i is 40 * i + k, alpha varying too.
  for (int components = 1; components <= 4; ++components) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 4; ++i) {
      for (int k = 0; k < components; ++k) pixels.push_back(uint8_t(40 * i + k));
    }
    const std::string path = folder.file("in.png");
    writeBytes(path, pngBytes(2, 2, components, pixels));
    // The expectation comes from reduceChannels, whose own result is pinned by literal values in
    // the test above.
    const Image expected = reduceChannels(pixels.data(), 2, 2, components);
    const Image image = loadImage(path);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 2);
    EXPECT_EQ(image.channels, components <= 2 ? 1 : 3) << components << " components";
    EXPECT_EQ(image.samples, expected.samples) << components << " components";
  }
}

TEST(ImageFile, LoadsPnmLikeTheReader) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string pgm = folder.file("in.pgm");
  writeBytes(pgm, "P5\n# comment\n3 2\n255\nabcdef");
  // Both entry points must agree on a header with a comment line; the six letters are the 3 x 2
  // samples.
  const Image image = loadImage(pgm);
  const Image read = readImage(pgm);
  EXPECT_EQ(image.width, read.width);
  EXPECT_EQ(image.height, read.height);
  EXPECT_EQ(image.channels, read.channels);
  EXPECT_EQ(image.samples, read.samples);

  // stb_image refuses a maximum value above 65535; the reader of last resort does not.
  const std::string wide = folder.file("wide.pgm");
  writeBytes(wide, "P5\n2 1\n70000\nxy");
  const Image fallback = loadImage(wide);
  EXPECT_EQ(fallback.width, 2);
  EXPECT_EQ(fallback.channels, 1);
  // One byte per sample is read and kept unscaled, although the declared maximum exceeds 255.
  EXPECT_EQ(fallback.samples, asSamples("xy"));
}

TEST(ImageFile, LoadFailuresNameThePath) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string garbage = folder.file("garbage.png");
  writeBytes(garbage, "not an image at all\n");
  const std::string shortPnm = folder.file("short.ppm");
  // A 4 x 4 colour picture needs 4 * 4 * 3 = 48 bytes, so this one is a single byte short. The
  // maximum of 70000 makes stb_image refuse it, which leaves the fallback reader to detect the
  // shortage.
  writeBytes(shortPnm, "P6\n4 4\n70000\n" + std::string(47, 'x'));
  for (const std::string& path : {folder.file("missing.png"), garbage, shortPnm}) {
    EXPECT_EQ(errorOf([&] { loadImage(path); }), kErrCannotReadImage + path);
  }
}

TEST(ImageFile, LoadFromMemory) {
  const Samples pixels = {0, 50, 100, 150, 200, 250};
  const std::string png = pngBytes(3, 2, 1, pixels);
  const ByteBuffer bytes(png.begin(), png.end());
  const Image image = loadImageFromMemory(bytes);
  EXPECT_EQ(image.width, 3);
  EXPECT_EQ(image.height, 2);
  EXPECT_EQ(image.channels, 1);
  EXPECT_EQ(image.samples, pixels);

  // Loading from memory signals failure by a 0 x 0 image with one channel and no samples, where
  // loading from a path throws.
  const auto expectEmpty = [](const Image& empty, const char* what) {
    EXPECT_EQ(empty.width, 0) << what;
    EXPECT_EQ(empty.height, 0) << what;
    EXPECT_EQ(empty.channels, 1) << what;
    EXPECT_TRUE(empty.samples.empty()) << what;
  };
  expectEmpty(loadImageFromMemory(ByteBuffer()), "empty buffer");
  expectEmpty(loadImageFromMemory(asBytes("hello, world\n")), "text");
  // Twenty bytes hold the 8-byte signature, the 8-byte chunk head and the 4-byte width, so the cut
  // falls just before the height.
  expectEmpty(loadImageFromMemory(ByteBuffer(bytes.begin(), bytes.begin() + 20)), "cut PNG");
  // Lengths that do not fit stb's int are refused before a byte is read; cut to 32 bits, the
  // second would be the whole PNG again.
  expectEmpty(loadImageFromMemory(bytes.data(), size_t(INT_MAX) + 1), "2^31 bytes");
  expectEmpty(loadImageFromMemory(bytes.data(), (size_t(1) << 32) + bytes.size()), "2^32 + n");
}

// The size a header declares, without decoding: a PNG cut after its header still tells it;
// a PNM that stb_image refuses (a zero width) tells it through the reader of our own.
TEST(ImageFile, SizeFromTheHeaderAlone) {
  const std::string png = pngBytes(3000, 2, 1, Samples(6000, 9));
  // The signature (8 bytes) and the complete IHDR chunk (25 bytes) end at byte 33, so 40 bytes
  // include the size but no pixel data.
  const auto size = imageFileSize(reinterpret_cast<const uint8_t*>(png.data()), 40);
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(size->width, 3000);
  EXPECT_EQ(size->height, 2);
  const ByteBuffer pnm = asBytes("P6\n0 70000\n255\n");
  const auto pnmSize = imageFileSize(pnm.data(), pnm.size());
  ASSERT_TRUE(pnmSize.has_value());
  EXPECT_EQ(pnmSize->height, 70000);
  const ByteBuffer text = asBytes("hello, world\n");
  EXPECT_FALSE(imageFileSize(text.data(), text.size()).has_value());
  // A null pointer with length zero is a permitted input and gives no size.
  EXPECT_FALSE(imageFileSize(nullptr, 0).has_value());
}

enum class Format { kPng, kJpeg, kBmp, kTga, kPnm };

// Anything unrecognised, even an empty string, counts as TGA, so callers must rule out empty
// content first and check the TGA type byte themselves. Comparing from position 0 is valid for
// strings shorter than the signature; they just compare unequal.
Format formatOfBytes(const std::string& bytes) {
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) return Format::kPng;
  if (bytes.compare(0, 2, "\xff\xd8") == 0) return Format::kJpeg;
  if (bytes.compare(0, 2, "BM") == 0) return Format::kBmp;
  if (bytes.compare(0, 1, "P") == 0) return Format::kPnm;
  return Format::kTga;  // no magic; its type byte is checked on its own
}

// What stb_image_write's own file writers store for the image, for comparison.
std::string stbFileBytes(Format format, const std::string& path, const Image& image) {
  const int w = image.width, h = image.height, n = image.channels;
  const void* data = image.samples.data();
  switch (format) {
    case Format::kPng:
      stbi_write_png(path.c_str(), w, h, n, data, w * n);
      break;
    case Format::kJpeg:
      // The quality of 95 has to equal the one writeImage uses, because the two files are compared
      // byte for byte.
      stbi_write_jpg(path.c_str(), w, h, n, data, 95);
      break;
    case Format::kBmp:
      stbi_write_bmp(path.c_str(), w, h, n, data);
      break;
    case Format::kTga:
      stbi_write_tga(path.c_str(), w, h, n, data);
      break;
    case Format::kPnm:
      // stb_image_write has no PNM writer, so there is no reference; the caller skips the
      // comparison for this format.
      return "";
  }
  return readBytes(path);
}

TEST(ImageFile, WritesFormatByExtension) {
  struct Case {
    const char* name;
    Format format;
  };
  // The extension is matched without regard to case, and an unknown or absent one falls back to
  // PNM. A dot in a directory name does not count: "archive.png/out" has no extension.
  const Case cases[] = {
      {"out.png", Format::kPng},
      {"OUT.PNG", Format::kPng},
      {"out.Png", Format::kPng},
      {"out.jpg", Format::kJpeg},
      {"out.jpeg", Format::kJpeg},
      {"out.JPG", Format::kJpeg},
      {"out.JpEg", Format::kJpeg},
      {"out.bmp", Format::kBmp},
      {"out.BMP", Format::kBmp},
      {"out.tga", Format::kTga},
      {"out.Tga", Format::kTga},
      {"out.pgm", Format::kPnm},
      {"out.ppm", Format::kPnm},
      {"out.txt", Format::kPnm},
      {"out", Format::kPnm},
      {"out.png.bak", Format::kPnm},
      {"archive.old/out", Format::kPnm},
      {"archive.png/out", Format::kPnm},
      {"archive.old/out.png", Format::kPng},  // the last dot decides, not the first
      {"out.pgm.tga", Format::kTga},
  };
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // Both directories must exist before the loop, as writeImage does not create parents.
  std::filesystem::create_directory(folder.file("archive.old"));
  std::filesystem::create_directory(folder.file("archive.png"));
  // The odd width matters for BMP, whose rows are padded to multiples of four: 33 * 3 = 99 bytes
  // become 100.
  const Image image = gradient(33, 17, 3);
  for (const Case& c : cases) {
    const std::string path = folder.file(c.name);
    writeImage(path, image);
    const std::string bytes = readBytes(path);
    // Stops the test here on an empty file, since the checks below index into the bytes.
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(formatOfBytes(bytes), c.format) << c.name;
    if (c.format == Format::kTga) {
      EXPECT_EQ(bytes[2], 10) << c.name;  // run-length encoded true colour
    }
    if (c.format != Format::kPnm) {
      EXPECT_EQ(bytes, stbFileBytes(c.format, folder.file("stb_reference"), image)) << c.name;
    }

    // Read back through stb_image, which proves the file valid.
    int w = 0, h = 0, n = 0;
    // The final 0 asks for the component count stored in the file, with no conversion by
    // stb_image.
    stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &n, 0);
    ASSERT_NE(pixels, nullptr) << c.name << ": " << stbi_failure_reason();
    const Image back = reduceChannels(pixels, w, h, n);
    stbi_image_free(pixels);
    EXPECT_EQ(back.width, 33) << c.name;
    EXPECT_EQ(back.height, 17) << c.name;
    EXPECT_EQ(back.channels, 3) << c.name;
    // JPEG is lossy, so only its size and channel count can be compared.
    if (c.format != Format::kJpeg) {
      EXPECT_EQ(back.samples, image.samples) << c.name;
    }
  }
}

// For PNM the channel count wins over the extension: three channels give P6 even in a .pgm, one
// gives P5 even in a .ppm.
TEST(ImageFile, ChannelsChooseThePnmKindAndGreyPngStaysGrey) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  writeImage(folder.file("colour.pgm"), gradient(4, 3, 3));
  EXPECT_EQ(readBytes(folder.file("colour.pgm")).substr(0, 3), "P6\n");
  writeImage(folder.file("grey.ppm"), gradient(4, 3, 1));
  EXPECT_EQ(readBytes(folder.file("grey.ppm")).substr(0, 3), "P5\n");

  const Image grey = gradient(9, 5, 1);
  writeImage(folder.file("grey.png"), grey);
  const Image back = loadImage(folder.file("grey.png"));
  EXPECT_EQ(back.channels, 1);
  EXPECT_EQ(back.width, 9);
  EXPECT_EQ(back.samples, grey.samples);
}

// This message carries no path, unlike the other write errors, and the check must come before the
// file is opened, or an empty out.jpg would remain.
TEST(ImageFile, JpegRefusesOtherChannelCountsBeforeCreatingAFile) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  for (int32_t channels : {2, 4}) {
    const std::string path = folder.file("out.jpg");
    EXPECT_EQ(errorOf([&] { writeImage(path, gradient(4, 4, channels)); }), kErrJpegChannels);
    EXPECT_FALSE(exists(path)) << channels << " channels";
  }
}

// Lowers the largest file this process may write, for the lifetime of the guard.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process, so it has to be ignored before the limit is lowered.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);  // a refused write then fails with EFBIG
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, which lets the destructor raise the
    // soft one again without privileges.
    limited.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    // Undone in reverse order: the limit goes back up before the signal regains its former effect.
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }
  // False when setrlimit was refused; writes would then succeed and the failure test would prove
  // nothing.
  bool active() const { return active_; }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
  bool active_ = false;
};

TEST(ImageFile, WriteFailuresAreReportedAndLeaveNothing) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  // 64 * 64 * 3 = 12288 random samples, far above the 1000-byte limit, so the write breaks off
  // after it has begun.
  const Image image = noise(64, 64, 3);  // some kilobytes in every format
  for (const char* name : {"out.png", "out.jpg", "out.bmp", "out.tga", "out.pgm"}) {
    const std::string missing = folder.file(std::string("no such folder/") + name);
    EXPECT_EQ(errorOf([&] { writeImage(missing, image); }), kErrCannotWrite + missing);
    EXPECT_FALSE(exists(folder.file("no such folder"))) << name;

    const std::string partial = folder.file(name);
    // Declared outside the block so that it outlives the guard and is checked once the limit is
    // lifted.
    std::string error;
    {
      FileSizeLimit limit(1000);
      ASSERT_TRUE(limit.active());
      error = errorOf([&] { writeImage(partial, image); });
    }
    EXPECT_EQ(error, kErrCannotWrite + partial);
    EXPECT_FALSE(exists(partial)) << name;

    // A file of that name is kept as it was, and nothing else is left.
    writeBytes(partial, "old");
    {
      FileSizeLimit limit(1000);
      EXPECT_EQ(errorOf([&] { writeImage(partial, image); }), kErrCannotWrite + partial);
    }
    EXPECT_EQ(readBytes(partial), "old") << name;
    std::filesystem::remove(partial);
    // Catches a forgotten part file under any name, and confirms that the next format starts with
    // an empty folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder.file(""))) << name;
  }
}

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, so a
// leftover part file would be seen.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ImageFile, WritesReplaceTheTargetOnlyWhenComplete) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  const Image image = gradient(8, 8, 1);
  const std::string target = folder.file("out.png");

  // A part file left by a run that was killed is taken over by the next write of its target.
  writeBytes(folder.file(".out.png.part.png"), "left by a killed run");
  writeImage(target, image);
  EXPECT_EQ(namesIn(folder.file("")), std::vector<std::string>{"out.png"});
  EXPECT_EQ(loadImage(target).samples, image.samples);

  // While a write holds the part file, another write of the same target takes a name of its own.
  {
    // The part file sits beside its target, with a leading dot and the target's extension
    // repeated: out.png gives .out.png.part.png. Leaving the scope without completing the write
    // removes it.
    PartFile first(target);
    EXPECT_EQ(first.path(), folder.file(".out.png.part.png"));
    PartFile second(target);
    EXPECT_NE(second.path(), first.path());
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    EXPECT_EQ(second.path().rfind(folder.file(".out.png.part"), 0), 0u);
    EXPECT_EQ(second.path().substr(second.path().size() - 4), ".png");
  }
  EXPECT_EQ(namesIn(folder.file("")), std::vector<std::string>{"out.png"});  // both discarded

  // A link is followed: the file it names is replaced and the link stays.
  std::filesystem::create_symlink("out.png", folder.file("link.pgm"));
  // The format follows the name passed in, not the link's target, so out.png holds PNM data after
  // this call.
  writeImage(folder.file("link.pgm"), image);
  EXPECT_TRUE(std::filesystem::is_symlink(folder.file("link.pgm")));
  EXPECT_EQ(readBytes(target).substr(0, 2), "P5");

  // The mode of the file replaced is kept.
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  writeImage(target, image);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));

  // A device is written as it is, never replaced by a file.
  writeImage("/dev/null", image);
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(ImageFile, StbFormatsRefuseSamplesThatDoNotMatchTheSize) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  Image image = gradient(8, 8, 3);
  // The size still promises 8 * 8 * 3 = 192 samples while 10 remain. An encoder trusting the size
  // would read past the end, so the mismatch must be caught before encoding and before a file
  // appears.
  image.samples.resize(10);
  for (const char* name : {"out.png", "out.jpg", "out.bmp", "out.tga"}) {
    const std::string path = folder.file(name);
    EXPECT_EQ(errorOf([&] { writeImage(path, image); }), kErrCannotWrite + path);
    EXPECT_FALSE(exists(path)) << name;
  }
}

}  // namespace
}  // namespace wup
