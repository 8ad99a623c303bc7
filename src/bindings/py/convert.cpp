#include "bindings/py/convert.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace zentoq::py {
namespace {

constexpr const char* kOutOfRange = "out of range integral type conversion attempted";

// Room reserved for a list before its items are read; a sequence may report any
// length, so the reservation never trusts more than this.
constexpr Py_ssize_t kMaxReserve = 1 << 16;

// The interpreter's integer reading: an int, or any object with __index__.
bool read_long(PyObject* obj, long& out) {
  long v;
  if (PyLong_Check(obj)) {
    v = PyLong_AsLong(obj);
  } else {
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index) return false;
    v = PyLong_AsLong(index.get());
  }
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// 1 when the type's attribute is a str among `names`, 0 when it is not (or the type has
// no such attribute: AttributeError), -1 with the exception set when the look failed
// otherwise: no memory to look, or an exception raised by a metaclass's Python code that
// ran for it (a KeyboardInterrupt that landed there). The answer is then unknown, and
// taking it for "no" would refuse the value with a TypeError about its type.
int type_is(PyTypeObject* type, const char* attr, std::initializer_list<const char*> names) {
  Ref value = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), attr));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  if (!PyUnicode_Check(value.get())) return 0;
  for (const char* n : names) {
    if (PyUnicode_CompareWithASCIIString(value.get(), n) == 0) return 1;
  }
  return 0;
}

// numpy's boolean scalar, recognised by name so that numpy need not be importable: 1 or
// 0, or -1 with the exception set (as type_is).
int is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  const int in_numpy = type_is(type, "__module__", {"numpy"});
  if (in_numpy <= 0) return in_numpy;
  return type_is(type, "__name__", {"bool_", "bool"});
}

}  // namespace

bool Converter<bool>::from_py(PyObject* obj, bool& out) {
  if (PyBool_Check(obj)) {
    out = obj == Py_True;
    return true;
  }
  const int numpy_bool = is_numpy_bool(obj);
  if (numpy_bool < 0) return false;
  if (numpy_bool) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
  }
  set_cannot_convert(obj, "PyBool");
  return false;
}

bool Converter<int32_t>::from_py(PyObject* obj, int32_t& out) {
  long v = 0;
  if (!read_long(obj, v)) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool Converter<uint32_t>::read(PyObject* obj, uint32_t& out) {
  long v = 0;
  if (!read_long(obj, v)) return false;
  if (v < 0 || v > static_cast<long>(UINT32_MAX)) {
    PyErr_SetString(PyExc_OverflowError, kOutOfRange);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool Converter<int64_t>::read(PyObject* obj, int64_t& out) {
  static_assert(sizeof(long) == sizeof(int64_t));
  long v = 0;
  if (!read_long(obj, v)) return false;
  out = v;
  return true;
}

bool Converter<uint64_t>::from_py(PyObject* obj, uint64_t& out) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Converter<double>::from_py(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool Converter<std::string>::from_py(PyObject* obj, std::string& out) {
  std::string_view view;
  if (!Converter<std::string_view>::from_py(obj, view)) return false;
  out.assign(view);
  return true;
}

PyObject* Converter<std::string>::to_py(std::string_view v) {
  return PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace");
}

bool Converter<std::string_view>::from_py(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    set_cannot_convert(obj, "PyString");
    return false;
  }
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!data) return false;
  out = std::string_view(data, static_cast<size_t>(len));
  return true;
}

bool Converter<FilePath>::from_py(PyObject* obj, FilePath& out) {
  if (!Converter<std::string>::from_py(obj, out.text)) return false;
  if (out.text.find('\0') != std::string::npos) {
    raise_value_error("embedded null byte");
    return false;
  }
  return true;
}

bool Converter<Secret>::from_py(PyObject* obj, Secret& out) {
  if (Converter<std::string>::from_py(obj, out.text)) return true;
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
  // The interpreter's error holds the whole text, which its repr and args show. Raised
  // again with the same encoding, positions and reason over the text with every
  // character outside the failing range masked: its message reads as before.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Py_ssize_t start = 0, end = 0;
  Ref encoding = Ref::steal(PyUnicodeEncodeError_GetEncoding(exc.get()));
  Ref reason = Ref::steal(PyUnicodeEncodeError_GetReason(exc.get()));
  if (!encoding || !reason || PyUnicodeEncodeError_GetStart(exc.get(), &start) != 0 ||
      PyUnicodeEncodeError_GetEnd(exc.get(), &end) != 0) {
    return false;
  }
  const Py_ssize_t length = PyUnicode_GetLength(obj);
  start = std::clamp<Py_ssize_t>(start, 0, length);
  end = std::clamp<Py_ssize_t>(end, start, length);
  Ref masked = Ref::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(obj)));
  if (!masked) return false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = i >= start && i < end ? PyUnicode_READ_CHAR(obj, i) : Py_UCS4{'*'};
    if (PyUnicode_WriteChar(masked.get(), i, c) != 0) return false;
  }
  Ref raised = Ref::steal(
      PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", encoding.get(), masked.get(), start, end, reason.get()));
  if (raised) PyErr_SetObject(PyExc_UnicodeEncodeError, raised.get());
  return false;
}

bool Converter<Bytes>::from_py(PyObject* obj, Bytes& out) {
  if (!PyBytes_Check(obj)) {
    set_cannot_convert(obj, "PyBytes");
    return false;
  }
  out.data.assign(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

namespace detail {

Py_ssize_t check_list_source(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    raise_type_error("Can't extract `str` to `Vec`");
    return -1;
  }
  if (!PySequence_Check(obj)) {
    set_cannot_convert(obj, "Sequence");
    return -1;
  }
  Py_ssize_t n = sequence_length(obj);
  if (n < 0) return -1;
  return std::min(n, kMaxReserve);
}

Py_ssize_t sequence_length(PyObject* obj) {
  const Py_ssize_t n = PySequence_Size(obj);
  if (n >= 0) return n;
  // TypeError: no __len__, and the items are read all the same. Anything else came from
  // running the object's __len__ (a KeyboardInterrupt that landed there, the exception a
  // signal handler raised) and is the call's: cleared, the call would go on as if
  // never interrupted.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
  PyErr_Clear();
  return 0;
}

bool tuple_source_error(PyObject* obj, Py_ssize_t n) {
  if (!PyTuple_Check(obj)) {
    set_cannot_convert(obj, "PyTuple");
    return false;
  }
  raise_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", n, PyTuple_GET_SIZE(obj)));
  return false;
}

}  // namespace detail
}  // namespace zentoq::py
