// Python bindings of the codec: argument and result conversion only.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "codec/stream_header.h"
#include "python/operations.h"

namespace py = pybind11;

PYBIND11_MODULE(wup_python, m) {
  m.doc() = "WUP image compression library - Python bindings";

  m.def("version", [] { return std::string(wup::kVersion); }, "Return version string");

  m.def(
      "info",
      [](const std::string& wup_file) {
        py::dict d;
        wup::StreamInfo s;
        if (wup::streamInfo(wup_file, s)) {
          d["width"] = s.width;
          d["height"] = s.height;
          d["quality"] = s.quality;
          d["channels"] = s.channels;
        }
        return d;
      },
      py::arg("wup_file"), "Return metadata dict of an WUP file");

  m.def(
      "is_wup",
      [](const std::string& path) { return !wup::readStreamHeader(path).empty(); },
      py::arg("path"), "Check if a file is in WUP format");

  m.def("get_default_quality", [] { return wup::kDefaultQuality; }, "Return default quality");
}
