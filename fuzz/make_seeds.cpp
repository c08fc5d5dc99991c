// Writes the seed corpora of the fuzz targets: small streams, image files and round-trip
// inputs that the project itself makes. Usage: wup_fuzz_seeds OUTPUT_FOLDER (fuzz/seeds).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "imageio/image_file.h"
#include "imageio/pnm.h"

using namespace wup;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Smooth images make the encoder choose half-resolution chroma, textured ones full resolution.
Image makeImage(int32_t width, int32_t height, int32_t channels, bool textured) {
  Image image{width, height, channels, {}};
  image.samples.resize(size_t(width) * height * channels);
  // A fixed starting state makes the textured samples the same on each run, so regenerated seeds
  // change only when the code does.
  uint32_t state = 12345;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        state = state * 1103515245u + 12345u;
        // Each ramp spans 0 to just under 255 and the channels lie 30 apart after halving. In a
        // 4x2 RGB image, pixel (1, 0) has x * 255 / 4 = 63 and so gets 31, 61 and 91.
        const int smooth = (x * 255 / width + y * 255 / height + 60 * c) / 2;
        // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
        // periods.
        const int v = textured ? int(state >> 24) : smooth;
        image.samples[(size_t(y) * width + x) * channels + c] = uint8_t(v);
      }
    }
  }
  return image;
}

void writeBytes(const fs::path& path, const ByteBuffer& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

ByteBuffer readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The default-constructed second iterator marks end of stream, so this reads to the end; a file
  // that cannot be opened gives an empty buffer.
  return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

// Keeps embedded zero bytes, provided the argument already has its full length: a literal
// containing \x00 needs the s suffix, or its conversion to std::string stops at the first zero.
ByteBuffer text(const std::string& s) {
  return ByteBuffer(s.begin(), s.end());
}

// The first buffer is taken by value, so appending leaves the caller's copy intact.
ByteBuffer concat(ByteBuffer a, const ByteBuffer& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct StreamSeed {
  const char* name;
  int32_t width, height, channels;
  bool textured;
  int32_t quality;
};

// Grey and both chroma resolutions, padded and unpadded sizes, low and high quality.
const StreamSeed kStreams[] = {
    {"grey_1x1_q85", 1, 1, 1, false, 85},
    {"grey_64x64_q100", 64, 64, 1, true, 100},
    {"grey_65x33_q50", 65, 33, 1, true, 50},
    {"rgb_1x1_q85", 1, 1, 3, false, 85},
    {"rgb_100x70_half_chroma_q85", 100, 70, 3, false, 85},
    {"rgb_64x64_full_chroma_q85", 64, 64, 3, true, 85},
    {"rgb_40x130_full_chroma_q0", 40, 130, 3, true, 0},
};

// Each stream goes whole to the decode corpus, while the header corpus gets at most its first 20
// bytes.
void makeStreamSeeds(const fs::path& decode, const fs::path& header) {
  for (const StreamSeed& s : kStreams) {
    const ByteBuffer stream =
        encodeImage(makeImage(s.width, s.height, s.channels, s.textured), s.quality);
    writeBytes(decode / (std::string(s.name) + ".wup"), stream);
    writeBytes(header / (std::string(s.name) + ".wup"),
               ByteBuffer(stream.begin(), stream.begin() + std::min<size_t>(stream.size(), 20)));
    // The width selects the 100x70 entry alone; another entry of width 100 would get damaged forms
    // too, and changing this one's width would drop them.
    if (s.width == 100) {  // damaged forms of one colour stream
      ByteBuffer truncated(stream.begin(), stream.begin() + stream.size() / 2);
      writeBytes(decode / (std::string(s.name) + "_truncated.wup"), truncated);
      writeBytes(decode / (std::string(s.name) + "_extended.wup"),
                 concat(stream, ByteBuffer(16, 0xA5)));
    }
  }
  writeBytes(header / "short_13.bin", text("NC09\x01\x00\x00\x00\x01\x00\x00\x00U"s));
  writeBytes(header / "nc_other_magic.bin", text("NCxxABCDEFGH\x55\x03"));
}

// One input in parts: makeRoundTripSeeds writes the fields as seven bytes, followed by body.
struct RoundTripSeed {
  const char* name;
  uint16_t width, height;
  uint8_t flags;  // bit 0 colour, bit 1 smooth filling
  int8_t quality;
  uint8_t run;
  std::string body;
};

const RoundTripSeed kRoundTrips[] = {
    {"grey_1x1", 1, 1, 0, 85, 0, "\x80"},
    {"grey_65x65", 65, 65, 0, 50, 0, "\x01\x7f\xff\x00\x33"s},
    {"grey_smooth_100x20", 100, 20, 2, 100, 40, "\x10\x20\x30\x40"},
    {"rgb_full_64x64", 64, 64, 1, 85, 0, "\x00\xff\x13\x99\x47\x02\xe1"s},
    {"rgb_half_128x64", 128, 64, 3, 85, 200, "\x80\x40\x20\x60\x90\xa0"},
    {"rgb_quality_minus_5", 33, 17, 1, -5, 0, "\x05\x50\x95"},
};

void makeRoundTripSeeds(const fs::path& dir) {
  for (const RoundTripSeed& s : kRoundTrips) {
    // Sizes are stored minus one, low byte first, so 1 becomes 0 and 128 becomes 127, 0. A
    // negative quality keeps its two's complement byte: the 33x17 entry with quality -5 starts 32,
    // 0, 16, 0, 1, 251, 0.
    ByteBuffer bytes = {uint8_t(s.width - 1),
                        uint8_t((s.width - 1) >> 8),
                        uint8_t(s.height - 1),
                        uint8_t((s.height - 1) >> 8),
                        s.flags,
                        uint8_t(s.quality),
                        s.run};
    writeBytes(dir / (std::string(s.name) + ".bin"), concat(bytes, text(s.body)));
  }
}

// Image files written by the project's own writers, plus PNM headers the reader must parse.
void makeImageFileSeeds(const fs::path& readDir, const fs::path& memoryDir) {
  const Image grey = makeImage(5, 3, 1, true), rgb = makeImage(4, 2, 3, false);
  // writeImage takes a path, so each file is made once in a temporary folder, read back and copied
  // into both corpora.
  const fs::path tmp = fs::temp_directory_path() / "wup-fuzz-seeds";
  fs::create_directories(tmp);
  const char* formats[] = {"png", "jpg", "bmp", "tga", "pgm"};
  for (const char* ext : formats) {
    for (const Image* image : {&grey, &rgb}) {
      const std::string name = std::string(image == &grey ? "grey" : "rgb") + "." + ext;
      writeImage((tmp / name).string(), *image);
      const ByteBuffer bytes = readBytes(tmp / name);
      writeBytes(memoryDir / name, bytes);
      writeBytes(readDir / name, bytes);
    }
  }
  fs::remove_all(tmp);

  // Six bytes exactly fill 3x2 grey, 2x1 RGB or 3x1 grey at two bytes per sample; the 4x4 RGB
  // header below needs 48, which makes that file truncated.
  const ByteBuffer six = text("abcdef");
  writeBytes(readDir / "p5_comment.pgm", concat(text("P5\n# comment\n3 2\n255\n"), six));
  writeBytes(readDir / "p6_spaces.ppm", concat(text("P6 2 1 255 "), six));
  writeBytes(readDir / "p5_crlf.pgm", concat(text("P5\n3 2\n255\r\n"), six));
  writeBytes(readDir / "p5_16bit.pgm", concat(text("P5 3 1 65535\n"), six));
  writeBytes(readDir / "p5_zero_width.pgm", text("P5 0 7 255\n"));
  writeBytes(readDir / "p6_truncated.ppm", concat(text("P6 4 4 255\n"), six));
  writeBytes(readDir / "p3_ascii.ppm", text("P3 1 1 255\n1 2 3\n"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  const char* targets[] = {"decode_image", "stream_header", "round_trip", "read_image",
                           "load_image_from_memory"};
  // Emptying the five target folders first removes seeds whose names are no longer produced, along
  // with anything added there by hand. They must exist before the writers run, since std::ofstream
  // does not create folders.
  for (const char* t : targets) {
    fs::remove_all(root / t);
    fs::create_directories(root / t);
  }
  makeStreamSeeds(root / "decode_image", root / "stream_header");
  makeRoundTripSeeds(root / "round_trip");
  makeImageFileSeeds(root / "read_image", root / "load_image_from_memory");
  std::printf("seeds written to %s\n", root.c_str());
  return 0;
}
