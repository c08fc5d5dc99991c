// Python bindings of the codec: argument and result conversion only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/byte_list_caster.h"
#include "python/path_errors.h"

#include "codec/stream_header.h"
#include "python/operations.h"

namespace py = pybind11;

// No binding here releases the interpreter lock, so the lambdas may create Python objects at any
// point. Byte arguments arrive through the caster in byte_list_caster.h, which must be included
// before the bindings are compiled.
PYBIND11_MODULE(wup_python, m) {
  using wup::ByteBuffer;
  m.doc() = "WUP image compression library - Python bindings";
  wup_python::translateRuntimeErrorsWithPaths();

  // Failure shows in two ways: an unreadable image raises, while an output that cannot be written
  // returns False.
  m.def("compress", &wup::compress, py::arg("input"), py::arg("output"),
        py::arg("quality") = wup::kDefaultQuality, "Compress an image file to .wup");

  m.def("decompress", &wup::decompress, py::arg("input"), py::arg("output"),
        "Decompress a .wup file to image");

  // The stream comes back as a list of ints, and an unreadable image gives an empty list instead
  // of an exception.
  m.def("encode", &wup::encode, py::arg("image_path"), py::arg("quality") = wup::kDefaultQuality,
        "Encode image file to WUP bytes");

  // Decoding and writing failures return False, but an argument that is no list of 0..255 still
  // raises TypeError before the call.
  m.def("decode", &wup::decode, py::arg("wup_bytes"), py::arg("output_path"),
        "Decode WUP bytes to image file");

  m.def("encode_bytes", &wup::encodeBytes, py::arg("image_bytes"),
        py::arg("quality") = wup::kDefaultQuality, "Encode image bytes to WUP bytes");

  m.def(
      "decode_bytes",
      [](const ByteBuffer& wup_bytes) -> py::tuple {
        // Whatever fails, in the decoder or while building the result, answers a zero tuple.
        try {
          // decodeBytes already turns decoder failures into an empty optional; the catch below
          // covers building the tuple. An RGB image 2 wide and 1 high gives (2, 1, 3, samples)
          // with six samples.
          if (std::optional<wup::Image> image = wup::decodeBytes(wup_bytes)) {
            return py::make_tuple(image->width, image->height, image->channels,
                                  py::cast(image->samples));
          }
        } catch (...) {
        }
        // Same four fields as on success, so callers can unpack the result without testing it
        // first.
        return py::make_tuple(0, 0, 0, py::list());
      },
      py::arg("wup_bytes"), "Decode WUP bytes to (width, height, channels, pixels)");

  m.def("version", [] { return std::string(wup::kVersion); }, "Return version string");

  m.def(
      "info",
      [](const std::string& wup_file) {
        py::dict d;
        wup::StreamInfo s;
        // When the header cannot be read the dict stays empty, and no exception is raised for it.
        if (wup::streamInfo(wup_file, s)) {
          d["width"] = s.width;
          d["height"] = s.height;
          d["quality"] = s.quality;
          // This is the byte stored in the header, not the colour flag that decides how many
          // channels are decoded.
          d["channels"] = s.channels;
        }
        return d;
      },
      py::arg("wup_file"), "Return metadata dict of an WUP file");

  // Looks at the header only: a file that starts with "NC" and has all 14 header bytes counts,
  // even if its payload is cut short.
  m.def(
      "is_wup",
      [](const std::string& path) { return !wup::readStreamHeader(path).empty(); },
      py::arg("path"), "Check if a file is in WUP format");

  m.def(
      "benchmark",
      [](const std::string& image_path, int32_t quality) {
        py::dict d;
        // An unreadable or undecodable image leaves the dict empty, while errors from the encoder
        // come out as exceptions.
        if (std::optional<wup::BenchmarkResult> r = wup::benchmark(image_path, quality)) {
          d["original_size"] = r->originalSize;
          d["compressed_size"] = r->compressedSize;
          d["ratio"] = r->ratio;
          d["time_ms"] = r->timeMs;
          d["width"] = r->width;
          d["height"] = r->height;
          d["channels"] = r->channels;
        }
        return d;
      },
      py::arg("image_path"), py::arg("quality") = wup::kDefaultQuality,
      "Benchmark compression of an image");

  m.def(
      "compare",
      [](const std::string& original_path, const std::string& wup_path) {
        const wup::CompareResult r = wup::compare(original_path, wup_path);
        py::dict d;
        // Nothing leaves compare once the stream is read: a failure keeps the keys so far.
        try {
          // Keys are added in the order the dict will show them, and each threshold matches a
          // stage that compare completed: 3 for sizes and ratio, 4 with psnr.
          if (r.filled >= 3) {
            d["original_size"] = r.originalSize;
            d["wup_size"] = r.wupSize;
            d["ratio"] = r.ratio;
          }
          if (r.filled >= 4) d["psnr"] = r.psnr;
        } catch (...) {
        }
        return d;
      },
      py::arg("original_path"), py::arg("wup_path"),
      "Compare original with WUP compressed version");

  // Returns (stem, success) pairs in input order. The stem drops folder and extension, so a pair
  // is matched to its file by position.
  m.def("batch_compress", &wup::batchCompress, py::arg("files"), py::arg("output_dir"),
        py::arg("quality") = wup::kDefaultQuality, "Compress a list of files to a folder");

  // The same constant serves as the default of every quality argument above.
  m.def("get_default_quality", [] { return wup::kDefaultQuality; }, "Return default quality");
}
