// Buffer-level bindings of the wup package: pixels and streams in and out as buffers, the
// interpreter lock released while coding. Argument and result conversion only.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "codec/codec_context.h"
#include "codec/format.h"
#include "codec/image_codec.h"
#include "codec/range_coder.h"
#include "codec/tuned_encoder.h"
#include "codec/stream_header.h"
#include "imageio/file_io.h"
#include "imageio/image_file.h"
#include "python/array_ops.h"
#include "python/path_errors.h"

namespace py = pybind11;

namespace {

// A read-only, C-contiguous view of any object with the buffer protocol, released on every path.
// Holding the view keeps the exporter alive and unresizable while the lock is released.
class ByteView {
 public:
  // PyBUF_WRITABLE is not requested, so read-only exporters such as bytes are accepted. The
  // exporter's own error is replaced by one naming `what`: TypeError for an object without the
  // buffer protocol, ValueError for one that has it but cannot give this layout, such as an array
  // sliced with a step. When this throws, the destructor does not run, and there is no view to
  // release.
  ByteView(const py::object& obj, const char* what) {
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      PyErr_Clear();
      if (!PyObject_CheckBuffer(obj.ptr())) {
        throw py::type_error(std::string("expected ") + what + ", got " +
                             std::string(py::str(py::type::of(obj).attr("__name__"))));
      }
      throw py::value_error(std::string("expected a C-contiguous ") + what);
    }
  }
  // A copy would release the same Py_buffer a second time.
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;
  // Needs the interpreter lock. The functions below therefore declare their views before any
  // gil_scoped_release, so that the lock is back when the view goes.
  ~ByteView() { PyBuffer_Release(&view_); }

  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  // The length in bytes over all dimensions: a (2, 4, 3) uint8 array gives 24.
  size_t size() const { return size_t(view_.len); }
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
};

// The samples of an image as height x width x components bytes, checked for shape and type.
struct PixelView {
  // Filled first by the constructor and kept as long as the PixelView, since image() and encode()
  // read straight from it.
  ByteView bytes;
  int64_t height = 0, width = 0, components = 1;

  // Checks only what the buffer itself tells: item type and number of dimensions. Empty images,
  // component counts and the codec's size limit are left to imageFromPixels and encodePixels,
  // which check them before reading a pixel.
  explicit PixelView(const py::object& obj) : bytes(obj, "uint8 pixel array") {
    const Py_buffer& v = bytes.view();
    // An exporter may leave the format null, which by the buffer protocol means unsigned bytes.
    const std::string format = v.format ? v.format : "B";
    // Item size alone is not enough: int8 ("b") and bool ("?") also have one-byte items and are
    // refused by their format. A byte order prefix means nothing for single bytes, so the prefixed
    // spellings pass.
    if (v.itemsize != 1 || (format != "B" && format != "=B" && format != "<B" && format != "|B")) {
      throw py::type_error("expected uint8 pixels, got buffer format '" + format + "'");
    }
    if (v.ndim != 2 && v.ndim != 3) {
      throw py::value_error("expected pixels of shape (H, W) or (H, W, C), got " +
                            std::to_string(v.ndim) + " dimensions");
    }
    // Rows come first: shape (480, 640, 3) gives height 480, width 640 and components 3, and shape
    // (480, 640) the same with components 1.
    height = v.shape[0];
    width = v.shape[1];
    components = v.ndim == 3 ? v.shape[2] : 1;
  }

  // Touches no Python object, so it may run without the interpreter lock, as write_image does; so
  // may encode() below.
  wup::Image image() const {
    return wup::imageFromPixels(bytes.data(), height, width, components);
  }

  wup::ByteBuffer encode(int32_t quality, int32_t effort, wup::CodecContext& context) const {
    return wup::encodePixels(bytes.data(), height, width, components, quality, effort, context);
  }
};

// A codec context for Python: calls through one run one at a time (a second waits, without the
// interpreter lock), and close() joins its threads and returns its memory.
class Context {
 public:
  explicit Context(int threads) : context_(std::make_unique<wup::CodecContext>(threads)) {}

  // Runs f(context) with the context held; the caller has released the interpreter lock.
  template <class F>
  auto use(F&& f) {
    // Held until f has returned, so close() cannot destroy the context under a running call. f
    // must not take the interpreter lock: closed(), threads() and keptBytes() wait for this mutex
    // while holding it, and the two would wait for each other for good.
    const std::lock_guard<std::mutex> lock(mutex_);
    // A call may have been waiting for the mutex while close() ran, so the test comes after
    // locking. pybind11 turns std::invalid_argument into ValueError.
    if (!context_) throw std::invalid_argument("the codec context is closed");
    return f(*context_);
  }

  void close() {
    // Given up before waiting for the mutex, so other Python threads go on while a running call
    // finishes. Locals are destroyed in reverse order: the mutex is unlocked first, then the
    // interpreter lock is taken again.
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Resetting an empty pointer does nothing, so close() may be called again.
    context_.reset();
  }

  bool closed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !context_;
  }
  int threads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A closed context reports 0 threads, and likewise 0 kept bytes below.
    return context_ ? context_->threads() : 0;
  }
  size_t keptBytes() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return context_ ? context_->buffers().keptBytes() : 0;
  }

 private:
  // Guards context_, both the pointer and the use of what it points to.
  std::mutex mutex_;
  // Null once closed; nothing fills it again.
  std::unique_ptr<wup::CodecContext> context_;
};

// Encodes with the interpreter lock released; useContext(f) runs f with a codec context.
template <class UseContext>
py::bytes encodeWith(const py::object& pixels, int32_t quality, int32_t effort,
                     UseContext&& useContext) {
  // Built with the interpreter lock held, as its checks call into Python and may raise.
  const PixelView view(pixels);
  wup::ByteBuffer stream;
  {
    py::gil_scoped_release release;
    // useContext is called inside the released scope, so waiting for a shared context, or starting
    // and joining the threads of a temporary one, does not stop the interpreter either.
    stream = useContext([&](wup::CodecContext& c) { return view.encode(quality, effort, c); });
  }
  // Copies the stream into a new bytes object, which needs the interpreter lock again.
  return py::bytes(reinterpret_cast<const char*>(stream.data()), stream.size());
}

// Hands an Image's samples to numpy without a copy: the array owns the vector through a capsule.
py::array toArray(wup::Image&& image) {
  // The vector moves to the heap so that it can outlive this call; the capsule deletes it when the
  // last array referring to it is gone. Without an owner argument py::array_t would copy the
  // samples.
  auto* samples = new wup::Samples(std::move(image.samples));
  py::capsule owner(samples, [](void* p) { delete static_cast<wup::Samples*>(p); });
  std::vector<py::ssize_t> shape{image.height, image.width};
  // Grey images come out as (H, W) without a trailing axis of 1; colour ones get their channels as
  // the third axis.
  if (image.channels != 1) shape.push_back(image.channels);
  return py::array_t<uint8_t>(shape, samples->data(), owner);
}

// Raises the error class of the wup package named `name`, made from `args`.
[[noreturn]] void raiseError(const char* name, const py::tuple& args) {
  // Looked up when an error is raised, not when this module is loaded, so loading does not depend
  // on wup._errors. Needs the interpreter lock.
  const py::object type = py::module_::import("wup._errors").attr(name);
  // Python calls the class with the tuple's items as separate arguments, so PixelLimitError
  // receives width, height and limit, and an empty tuple means no arguments.
  PyErr_SetObject(type.ptr(), args.ptr());
  throw py::error_already_set();
}

// Refuses an image of more than maxPixels pixels (none when negative) before it is allocated.
void checkPixelLimit(int64_t width, int64_t height, int64_t maxPixels) {
  // The limit itself is allowed: with maxPixels 1000000, 1000 x 1000 passes and 1001 x 1000
  // raises.
  if (maxPixels >= 0 && width * height > maxPixels) {
    raiseError("PixelLimitError", py::make_tuple(width, height, maxPixels));
  }
}

// Decodes as os.fsdecode does, so a path that is not valid UTF-8 still becomes a str. The call
// returns a new reference, hence steal and not borrow.
py::object pathObject(const std::string& path) {
  return py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size())));
}

// OSError(error, strerror, path), as open() raises it.
[[noreturn]] void raiseOSError(int error, const std::string& path) {
  // Given an errno first, OSError picks its own subclass: ENOENT comes out as FileNotFoundError,
  // EACCES as PermissionError.
  const py::object args = py::make_tuple(error, std::strerror(error), pathObject(path));
  PyErr_SetObject(PyExc_OSError, args.ptr());
  throw py::error_already_set();
}

// Decodes with the interpreter lock released (see "decode" below); useContext(f) runs f with a
// codec context.
template <class UseContext>
py::array decodeWith(const py::object& data, int32_t reduce, int64_t maxPixels,
                     bool allowTruncated, UseContext&& useContext) {
  const ByteView view(data, "bytes-like stream");
  // Stays empty when decoding throws, which is how the code after the try block tells failure from
  // success.
  std::optional<wup::Image> image;
  wup::DecodeReport report;
  std::string error;
  try {
    // Inside the try block, so that a bad header ends as ValueError just as a bad payload does.
    const wup::StreamGeometry g = wup::readStreamGeometry(view.data(), view.size());
    // Needs the interpreter lock to raise, so it comes before the release. `reduce` is not
    // considered: the limit is on the size in the stream, even when a smaller image is asked for.
    checkPixelLimit(g.width, g.height, maxPixels);
    report.stopWhenTruncated = !allowTruncated;
    // Ends with the try block, also when decoding throws, so the handler and everything after it
    // hold the interpreter lock again.
    py::gil_scoped_release release;
    image = useContext([&](wup::CodecContext& c) {
      return wup::decodeImage(view.data(), view.size(), report, reduce, c);
    });
  } catch (const std::runtime_error& e) {
    // Only the text is kept; which Python error it becomes is decided below. A closed context
    // throws std::invalid_argument, which is no runtime_error and passes by this handler.
    error = e.what();
  }
  // Truncation shows in two ways: as an exception known by its message, here, or as a flag in the
  // report beside a decoded image, below. Both raise the same Python error.
  if (error == wup::kErrPayloadEnded) raiseError("TruncatedStreamError", py::make_tuple());
  if (!image) throw py::value_error(error);
  if (report.truncated && !allowTruncated) {
    raiseError("TruncatedStreamError", py::make_tuple());
  }
  return toArray(std::move(*image));
}

}  // namespace

PYBIND11_MODULE(_native, m) {
  m.doc() = "Buffer-level codec calls of the wup package";
  // Takes the std::runtime_errors that leave the functions below, such as load_image's. Functions
  // that want ValueError or OSError instead catch the error themselves, before it gets here.
  wup_python::translateRuntimeErrorsWithPaths();

  // Each call without a context makes its own, whose threads and memory end with the call.
  const auto ownContext = [](int threads) {
    // Returns a function of the same form as Context::use, so encodeWith and decodeWith serve both
    // kinds of call. It captures the thread count by value, because it outlives ownContext's
    // parameter.
    return [threads](auto&& f) {
      wup::CodecContext context(threads);
      return f(context);
    };
  };

  m.def(
      "encode",
      [ownContext](const py::object& pixels, int32_t quality, int32_t effort, int threads) {
        return encodeWith(pixels, quality, effort, ownContext(threads));
      },
      py::arg("pixels"), py::arg("quality"), py::arg("effort") = wup::kEffortSpecified,
      py::arg("threads") = 1,
      "Stream bytes of a C-contiguous uint8 array of shape (H, W) or (H, W, 1..4); effort 0 is "
      "the reference encoder, 1 the rate-distortion optimised one. `threads` work on every "
      "effort (0: one per core).");
  m.attr("DEFAULT_EFFORT") = wup::kDefaultEffort;
  m.attr("MAX_EFFORT") = wup::kMaxEffort;

  m.def(
      "decode",
      [ownContext](const py::object& data, int32_t reduce, int64_t maxPixels, bool allowTruncated,
                   int threads) {
        return decodeWith(data, reduce, maxPixels, allowTruncated, ownContext(threads));
      },
      py::arg("data"), py::arg("reduce") = 1, py::arg("max_pixels") = -1,
      py::arg("allow_truncated") = true, py::arg("threads") = 1,
      "Pixels of a stream: uint8 array of shape (H, W) or (H, W, 3); with reduce k (a power "
      "of two) the image at 1/k of the size, ceil(W / k) x ceil(H / k). Streams of more than "
      "max_pixels pixels (-1: any number) raise PixelLimitError before anything is decoded; "
      "a stream cut short raises TruncatedStreamError unless allow_truncated. `threads` work "
      "on the full decode (0: one per core).");

  py::class_<Context>(m, "Context",
                      "Threads and working memory kept for many calls; one call at a time.")
      .def(py::init<int>(), py::arg("threads") = 1)
      .def(
          "encode",
          [](Context& self, const py::object& pixels, int32_t quality, int32_t effort) {
            // encodeWith has released the interpreter lock by the time this runs, as Context::use
            // demands.
            return encodeWith(pixels, quality, effort, [&](auto&& f) { return self.use(f); });
          },
          py::arg("pixels"), py::arg("quality"), py::arg("effort") = wup::kEffortSpecified)
      .def(
          "decode",
          [](Context& self, const py::object& data, int32_t reduce, int64_t maxPixels,
             bool allowTruncated) {
            return decodeWith(data, reduce, maxPixels, allowTruncated,
                              [&](auto&& f) { return self.use(f); });
          },
          py::arg("data"), py::arg("reduce") = 1, py::arg("max_pixels") = -1,
          py::arg("allow_truncated") = true)
      .def("close", &Context::close, "Joins the threads and returns the kept memory.")
      .def_property_readonly("closed", &Context::closed)
      .def_property_readonly("threads", &Context::threads)
      .def_property_readonly("kept_bytes", &Context::keptBytes,
                             "Memory kept for later calls (pages written), in bytes.");

  m.def(
      "image_file_size",
      [](const py::object& data) -> py::object {
        const ByteView view(data, "bytes-like image file");
        const std::optional<wup::ImageFileSize> size =
            wup::imageFileSize(view.data(), view.size());
        // An unrecognised header is an ordinary answer here, None and not an exception.
        if (!size) return py::none();
        return py::make_tuple(size->width, size->height);
      },
      py::arg("data"),
      "(width, height) that an image file's header declares, or None; nothing is decoded.");

  m.def(
      "load_image_file",
      [](const py::object& data, const std::string& name) {
        const ByteView view(data, "bytes-like image file");
        wup::Image image;
        {
          py::gil_scoped_release release;
          // `name` is a C++ copy of the Python string and the view holds the buffer, so neither
          // needs the interpreter lock.
          image = wup::loadImageFile(view.data(), view.size(), name);
        }
        // Tested after the inner scope, because raising needs the interpreter lock back.
        if (image.samples.empty()) {
          wup_python::raiseWithPath(PyExc_ValueError, "image has no pixels: " + name);
        }
        return toArray(std::move(image));
      },
      py::arg("data"), py::arg("name"),
      "Pixels of an image file's bytes, reduced to grey or RGB; `name` goes into errors.");

  m.attr("MAX_FILE_BYTES") = wup::kMaxImageFileBytes;
  m.attr("WORKING_BYTES_PER_PIXEL") = wup::kWorkingBytesPerPixel;
  m.attr("WORKING_BYTES_PER_PIXEL_SIDE_BY_SIDE") = wup::kWorkingBytesPerPixelSideBySide;
  m.def("padded_size", &wup::paddedSize64, py::arg("size"),
        "A width or height rounded up to the multiple of 64 the codec works on.");

  py::class_<wup::PartFile>(m, "PartFile",
                            "The temporary file beside a target that a write goes to first.")
      .def(py::init([](const std::string& target) {
             try {
               return std::make_unique<wup::PartFile>(target);
             } catch (const wup::WriteError& e) {
               // raiseOSError does not return, so the factory either yields an object or raises.
               // The error names the target the caller asked for, not the temporary file.
               raiseOSError(e.error, target);
             }
           }),
           py::arg("target"))
      .def_property_readonly("path", [](const wup::PartFile& p) { return pathObject(p.path()); })
      .def(
          "commit",
          [](wup::PartFile& p) {
            try {
              p.commit();
            } catch (const wup::WriteError& e) {
              raiseOSError(e.error, p.target());
            }
          },
          "Renames the part file over the target.")
      .def("discard", &wup::PartFile::discard, "Removes the part file unless committed.");

  m.def(
      "max_reduce",
      [](const py::object& data) {
        const ByteView view(data, "bytes-like stream");
        try {
          // The interpreter lock is kept, as only the first bytes are looked at. Without the
          // handler a bad header would come out as RuntimeError.
          return wup::maxReduce(view.data(), view.size());
        } catch (const std::runtime_error& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("data"), "The largest reduce the stream allows, from its first bytes.");

  // With its length given, the magic is copied whole; as a C string it would have to end in a zero
  // byte.
  m.attr("MAGIC") = py::bytes(reinterpret_cast<const char*>(wup::kMagic), sizeof wup::kMagic);
  m.attr("HEADER_SIZE") = wup::kHeaderSize;
  m.attr("HEADER_QUALITY_OFFSET") = wup::kHeaderQualityOffset;
  m.attr("DEFAULT_QUALITY") = wup::kDefaultQuality;
  m.attr("VERSION") = wup::kVersion;

  m.def(
      "stream_info",
      [](const py::object& data) {
        const ByteView view(data, "bytes-like stream");
        try {
          const wup::StreamHeader h = wup::streamInfo(view.data(), view.size());
          // The channels are those of the colour flag in the payload, not the header's byte; see
          // wup::streamInfo.
          return py::make_tuple(h.width, h.height, h.quality, h.channels);
        } catch (const std::runtime_error& e) {
          throw py::value_error(e.what());
        }
      },
      py::arg("data"),
      "Width, height, quality and the channels (1 or 3) a stream decodes to, from its first "
      "bytes.");

  m.def(
      "load_image",
      [](const std::string& path) {
        wup::Image image;
        {
          py::gil_scoped_release release;
          image = wup::loadImage(path);
        }
        if (image.samples.empty()) {
          // The path may hold bytes that are not UTF-8, which py::value_error could not carry;
          // load_image_bytes has no path in its message and uses it directly.
          wup_python::raiseWithPath(PyExc_ValueError, "image has no pixels: " + path);
        }
        return toArray(std::move(image));
      },
      py::arg("path"), "Pixels of an image file, reduced to grey or RGB.");

  m.def(
      "load_image_bytes",
      [](const py::object& data) {
        const ByteView view(data, "bytes-like image file");
        wup::Image image;
        {
          py::gil_scoped_release release;
          image = wup::loadImageFromMemory(view.data(), view.size());
        }
        if (image.samples.empty()) throw py::value_error("cannot read image from its bytes");
        return toArray(std::move(image));
      },
      py::arg("data"), "Pixels of an image file's bytes, reduced to grey or RGB.");

  m.def(
      "write_image",
      [](const std::string& path, const py::object& pixels) {
        // Outside the try block: a refused array raises before the path is touched.
        const PixelView view(pixels);
        try {
          py::gil_scoped_release release;
          // view.image() makes the reduced copy here too, without the interpreter lock. By the
          // time the handler below builds its OSError, unwinding has taken the lock again.
          wup::writeImage(path, view.image());
        } catch (const wup::WriteError& e) {
          raiseOSError(e.error, path);
        }
      },
      py::arg("path"), py::arg("pixels"), "Writes an image file, format by extension.");

  m.def(
      "squared_error",
      [](const py::object& a, const py::object& b) {
        const ByteView va(a, "uint8 pixel array"), vb(b, "uint8 pixel array");
        // squaredError takes a single length for both, so a shorter second buffer would be read
        // past its end. Only byte counts are compared: shapes (2, 6) and (3, 4) both hold 12 and
        // pass.
        if (va.size() != vb.size()) throw py::value_error("expected buffers of the same size");
        // Declared after the views, so it is destroyed before them and they are released under the
        // interpreter lock; the sum becomes a Python int after that.
        py::gil_scoped_release release;
        return wup::squaredError(va.data(), vb.data(), va.size());
      },
      py::arg("a"), py::arg("b"), "Sum of squared differences of two equally long buffers.");
}
