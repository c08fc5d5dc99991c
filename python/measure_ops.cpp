// Measuring the codec on an image: sizes, ratio, encoding time and PSNR.
#include <chrono>
#include <cmath>

#include "codec/image_codec.h"
#include "imageio/image_file.h"
#include "python/operations.h"

namespace wup {

std::optional<BenchmarkResult> benchmark(const std::string& imagePath, int32_t quality) {
  // The file is read whole first: its byte count becomes originalSize, and decoding works from the
  // same bytes.
  const ByteBuffer bytes = readImageFile(imagePath);
  if (bytes.empty()) return std::nullopt;
  const Image image = loadImageFromMemory(bytes);
  if (image.samples.empty()) return std::nullopt;

  // Only the encoder lies between the two readings.
  const auto start = std::chrono::steady_clock::now();
  const ByteBuffer stream = encodeImage(image, quality);
  const auto stop = std::chrono::steady_clock::now();

  BenchmarkResult r;
  r.originalSize = static_cast<int64_t>(bytes.size());
  r.compressedSize = static_cast<int64_t>(stream.size());
  // Above 1 means the stream is smaller than the image file: 300000 bytes against 60000 give 5.0.
  r.ratio = double(r.originalSize) / double(r.compressedSize);
  // Nanoseconds divided by a million are milliseconds: 2500000 ns give 2.5.
  r.timeMs = std::chrono::duration<double, std::nano>(stop - start).count() / 1000000.0;
  r.width = image.width;
  r.height = image.height;
  r.channels = image.channels;
  return r;
}

double psnr(const Image& a, const Image& b) {
  // The loop indexes both arrays by a's length, so the sample counts must agree too, and an empty
  // image would make the mean divide by zero.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.samples.size() != b.samples.size() || a.samples.empty()) {
    return kPsnrMismatch;
  }
  double sum = 0.0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double d = double(a.samples[i]) - double(b.samples[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.samples.size());
  // Equal samples would put a zero under the division below, so they get a fixed value instead.
  if (mse == 0.0) return kPsnrIdentical;
  // 65025 is 255 squared, the peak sample value's power. A mean squared error of 65.025 gives 10 *
  // log10(1000) = 30 dB.
  return 10.0 * std::log10(65025.0 / mse);
}

CompareResult compare(const std::string& originalPath, const std::string& wupPath) {
  CompareResult r;
  const ByteBuffer original = readImageFile(originalPath);
  if (original.empty()) return r;
  const Image image = loadImageFromMemory(original);
  if (image.samples.empty()) return r;
  const ByteBuffer stream = readWholeFile(wupPath);
  if (stream.empty()) return r;
  try {
    // Decoding precedes the size fields, so a stream that fails to decode leaves filled at 0.
    const Image decoded = decodeImage(stream);
    r.originalSize = static_cast<int64_t>(original.size());
    r.wupSize = static_cast<int64_t>(stream.size());
    r.ratio = double(r.originalSize) / double(r.wupSize);
    r.filled = 3;
    // Images of different shape do not throw here: psnr returns kPsnrMismatch and filled still
    // becomes 4.
    r.psnr = psnr(image, decoded);
    r.filled = 4;
  } catch (...) {
  }
  return r;
}

}  // namespace wup
