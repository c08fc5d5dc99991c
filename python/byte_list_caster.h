// Conversion of Python byte lists (list[int] of 0..255) to ByteBuffer with a fast path.
//
// The common inputs, an exact list or tuple of exact ints and a bytearray, are read directly
// through the C API; everything else (int subclasses, objects with __index__, generators, sets,
// ...) goes through pybind11's standard sequence conversion. Both paths accept and refuse
// exactly the same inputs: a refused element makes the whole argument refused, which pybind11
// reports as TypeError.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace pybind11::detail {

template <>
struct type_caster<std::vector<uint8_t>> : list_caster<std::vector<uint8_t>, uint8_t> {
  using Base = list_caster<std::vector<uint8_t>, uint8_t>;

  bool load(handle src, bool convert) {
    PyObject* obj = src.ptr();
    if (PyByteArray_CheckExact(obj)) {
      const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(obj));
      value.assign(data, data + PyByteArray_GET_SIZE(obj));
      return true;
    }
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
      switch (loadExactInts(obj)) {
        case Result::kLoaded:
          return true;
        case Result::kRefused:
          return false;
        case Result::kOtherElements:
          break;
      }
    }
    return Base::load(src, convert);
  }

 private:
  enum class Result { kLoaded, kRefused, kOtherElements };

  Result loadExactInts(PyObject* seq) {
    const bool isList = PyList_CheckExact(seq);
    const Py_ssize_t n = isList ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    PyObject** items = isList ? &PyList_GET_ITEM(seq, 0) : &PyTuple_GET_ITEM(seq, 0);
    value.resize(size_t(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = items[i];
      if (!PyLong_CheckExact(item)) return Result::kOtherElements;
      int overflow = 0;
      const long v = PyLong_AsLongAndOverflow(item, &overflow);
      // An exact int outside 0..255 is refused by the element conversion as well.
      if (overflow != 0 || v < 0 || v > 255) return Result::kRefused;
      value[size_t(i)] = uint8_t(v);
    }
    return Result::kLoaded;
  }
};

}  // namespace pybind11::detail
