// The operations behind the Python functions of wup_python, in plain C++.
// The module file only converts arguments and results; everything here is testable without Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "codec/image.h"

namespace wup {

// --- stream inspection ---

// Bytes 4..13 of a stream file (width, height, quality, channels as stored), or an empty
// buffer when the file cannot be opened, holds fewer than 14 bytes or does not start with "NC".
ByteBuffer readStreamHeader(const std::string& path);

struct StreamInfo {
  uint32_t width;
  uint32_t height;
  uint8_t quality;
  uint8_t channels;
};

// Fields of readStreamHeader's ten bytes; false when the header could not be read.
bool streamInfo(const std::string& path, StreamInfo& info);

// --- file conversions ---

// Every byte of the file, or an empty buffer when it cannot be opened, cannot be read to its
// end, or is empty. Never throws except for exhausted memory.
ByteBuffer readWholeFile(const std::string& path);
// The same for an image file, which counts as unreadable beyond the kMaxImageFileBytes the
// image loader takes: an endless input (/dev/zero) ends there instead of filling the memory.
ByteBuffer readImageFile(const std::string& path);

// Image file to stream file. True when the whole stream was written and the file closed.
// Throws "cannot read image: " + input and the encoder's errors before the output is opened;
// false (and no file left behind) when the output cannot be opened or completely written,
// false without touching the output when the image has no samples.
bool compress(const std::string& input, const std::string& output, int32_t quality);

// Stream file to image file by extension. False when the input cannot be opened or its size
// cannot be taken or it cannot be read completely; throws the decoder's and writeImage's errors.
bool decompress(const std::string& input, const std::string& output);

// Image file to stream bytes; empty when the file is missing, empty or not decodable.
ByteBuffer encode(const std::string& imagePath, int32_t quality);

// Stream bytes to image file; false on any failure, never throws.
bool decode(const ByteBuffer& wupBytes, const std::string& outputPath);

// --- in-memory conversions ---

// Bytes of an image file to stream bytes; empty when the bytes are not a decodable image.
ByteBuffer encodeBytes(const ByteBuffer& imageBytes, int32_t quality);

// Stream bytes to an Image; nothing on any failure. Never throws.
std::optional<Image> decodeBytes(const ByteBuffer& wupBytes);

// --- batch compression ---

// Name of the output file of an input path without ".wup": the last component after '/' or
// '\\', without its last extension.
std::string fileStem(const std::string& path);

// The stream path for an input in outputDir: outputDir, a '/' unless it is empty or already
// ends in a separator, the stem and ".wup".
std::string batchOutputPath(const std::string& outputDir, const std::string& input);

// compress for each file in order; the first error ends the call.
std::vector<std::pair<std::string, bool>> batchCompress(const std::vector<std::string>& files,
                                                        const std::string& outputDir,
                                                        int32_t quality);

// --- measurement ---

// Fields in the order the Python dictionary shows them.
struct BenchmarkResult {
  int64_t originalSize = 0;
  int64_t compressedSize = 0;
  double ratio = 0.0;
  double timeMs = 0.0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 0;
};

// Nothing when the file cannot be read or decoded; encoder errors propagate.
std::optional<BenchmarkResult> benchmark(const std::string& imagePath, int32_t quality);

constexpr double kPsnrIdentical = 999.0;
constexpr double kPsnrMismatch = -1.0;

// Fields in the order the Python dictionary shows them. Only the first `filled` keys are
// present: 0 (nothing read), 3 (sizes and ratio) or 4 (and psnr).
struct CompareResult {
  int filled = 0;
  int64_t originalSize = 0;
  int64_t wupSize = 0;
  double ratio = 0.0;
  double psnr = kPsnrMismatch;
};

// PSNR in dB of two images of the same size and channels; 999 when identical, -1 otherwise.
double psnr(const Image& a, const Image& b);

// Never throws.
CompareResult compare(const std::string& originalPath, const std::string& wupPath);

}  // namespace wup
