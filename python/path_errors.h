// Error messages that may carry a path as the caller gave it. A bytes path need not be UTF-8,
// and pybind11 decodes messages strictly, so such an error would come out as a
// UnicodeDecodeError instead of the error raised. These decode messages the way Python decodes
// file names (os.fsdecode: undecodable bytes become surrogates), so the exception keeps its type
// and os.fsencode gives the path's bytes back.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace wup_python {

// Sets the Python error (or, should decoding fail, the decoding error).
inline void setErrorWithPath(PyObject* type, const std::string& message) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(message.data(), Py_ssize_t(message.size()));
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

[[noreturn]] inline void raiseWithPath(PyObject* type, const std::string& message) {
  setErrorWithPath(type, message);
  throw pybind11::error_already_set();
}

// For the functions of the calling module: the codec's and the file layer's std::runtime_error
// becomes RuntimeError as pybind11 makes it, with the message decoded as above. pybind11's own
// exceptions and the standard ones it maps to other types pass on unchanged.
inline void translateRuntimeErrorsWithPaths() {
  pybind11::register_local_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const pybind11::builtin_exception&) {
      throw;
    } catch (const std::range_error&) {
      throw;
    } catch (const std::overflow_error&) {
      throw;
    } catch (const std::runtime_error& e) {
      setErrorWithPath(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace wup_python
