// Conversions between Python objects and C++ values.
//
// `Converter<T>` has, where the direction exists,
//   static bool from_py(PyObject* obj, T& out);   // false: a Python exception is set
//   static PyObject* to_py(const T& value);        // new reference, or nullptr with error
//
// The built-in conversions and their failures:
//
//   type            accepted                         refused
//   bool            bool; numpy.bool_/numpy.bool     TypeError ... converted to 'PyBool'
//                   through their truth value        (an int included)
//   int32_t         int or __index__ object          TypeError (interpreter's) for others;
//   uint32_t                                          OverflowError "out of range integral
//                                                     type conversion attempted" outside
//                                                     the type, the interpreter's beyond 64 bits
//   int64_t         int or __index__ object          interpreter's TypeError/OverflowError
//   uint64_t        int or __index__ object, >= 0    interpreter's TypeError/OverflowError
//   double          float, or anything float() takes interpreter's TypeError
//   std::string     str (subclasses too), as UTF-8   TypeError ... 'PyString'; a lone
//   std::string_view  (view valid while obj lives)   surrogate: UnicodeEncodeError
//   FilePath        str, as std::string does         as std::string; a NUL in it:
//                                                     ValueError "embedded null byte"
//                                                     (the system would cut it there)
//   Secret          str, as std::string does         as std::string, but the
//                                                     UnicodeEncodeError's text has every
//                                                     other character masked
//   Bytes           bytes only                       TypeError ... 'PyBytes'
//   std::optional<T> None (absent) or a T            as T
//   std::vector<T>  any sequence but str             str: TypeError "Can't extract `str`
//                   (so lists of lists nest)         to `Vec`"; others ... 'Sequence';
//                                                     the first bad item's error
//   std::tuple<..>  a tuple of exactly that length   ValueError "expected tuple of length
//                                                     N, but got tuple of length M";
//                                                     other types TypeError ... 'PyTuple'
//   PyObject*       anything (borrowed, unchanged)
//
// "... 'X'" above stands for "'<type name>' object cannot be converted to 'X'".
//
// Classes of the module add their own specialisation (for example the option records
// copy their fields out of the Python object; see record_class.h).
//
// `convert_arg(obj, name, out)` is the argument form: a TypeError is re-raised as
// "argument '<name>': <message>" with the original as cause, other errors pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/py/errors.h"
#include "bindings/py/ref.h"

namespace zentoq::py {

struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// A path handed to the file system.
struct FilePath {
  std::string text;
};

// A credential (a bearer token): an error about it must not carry it.
struct Secret {
  std::string text;
};

template <typename T>
struct Converter;

template <>
struct Converter<bool> {
  static bool from_py(PyObject* obj, bool& out);
  static PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
};
namespace detail {
// The value of an exact int small enough to be stored as one digit, read inline: the
// common case of the list readers. Anything else (a subclass, an __index__ object, a
// larger int) takes the general reading with its errors.
inline bool small_int(PyObject* obj, int64_t& out) {
  if (!PyLong_CheckExact(obj)) return false;
  auto* v = reinterpret_cast<PyLongObject*>(obj);
  if (!PyUnstable_Long_IsCompact(v)) return false;
  out = PyUnstable_Long_CompactValue(v);
  return true;
}
}  // namespace detail

template <>
struct Converter<int32_t> {
  static bool from_py(PyObject* obj, int32_t& out);
  static PyObject* to_py(int32_t v) { return PyLong_FromLong(v); }
};
template <>
struct Converter<uint32_t> {
  static bool from_py(PyObject* obj, uint32_t& out) {
    int64_t v = 0;
    if (detail::small_int(obj, v) && v >= 0 && v <= int64_t{UINT32_MAX}) {
      out = static_cast<uint32_t>(v);
      return true;
    }
    return read(obj, out);
  }
  static PyObject* to_py(uint32_t v) { return PyLong_FromUnsignedLong(v); }

 private:
  static bool read(PyObject* obj, uint32_t& out);
};
template <>
struct Converter<int64_t> {
  static bool from_py(PyObject* obj, int64_t& out) { return detail::small_int(obj, out) || read(obj, out); }
  static PyObject* to_py(int64_t v) { return PyLong_FromLongLong(v); }

 private:
  static bool read(PyObject* obj, int64_t& out);
};
template <>
struct Converter<uint64_t> {
  static bool from_py(PyObject* obj, uint64_t& out);
  static PyObject* to_py(uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
};
template <>
struct Converter<double> {
  static bool from_py(PyObject* obj, double& out);
  static PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct Converter<std::string> {
  static bool from_py(PyObject* obj, std::string& out);
  // Bytes that are not valid UTF-8 become U+FFFD.
  static PyObject* to_py(std::string_view v);
};
template <>
struct Converter<std::string_view> {
  static bool from_py(PyObject* obj, std::string_view& out);
  static PyObject* to_py(std::string_view v) { return Converter<std::string>::to_py(v); }
};
template <>
struct Converter<FilePath> {
  static bool from_py(PyObject* obj, FilePath& out);
};
template <>
struct Converter<Secret> {
  static bool from_py(PyObject* obj, Secret& out);
};
template <>
struct Converter<Bytes> {
  static bool from_py(PyObject* obj, Bytes& out);
  static PyObject* to_py(const Bytes& v) {
    return PyBytes_FromStringAndSize(v.data.data(), static_cast<Py_ssize_t>(v.data.size()));
  }
};
template <>
struct Converter<PyObject*> {
  static bool from_py(PyObject* obj, PyObject*& out) {
    out = obj;
    return true;
  }
};

template <typename T>
struct Converter<std::optional<T>> {
  static bool from_py(PyObject* obj, std::optional<T>& out) {
    if (obj == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::from_py(obj, value)) return false;
    out = std::move(value);
    return true;
  }
  static PyObject* to_py(const std::optional<T>& v) {
    if (!v) Py_RETURN_NONE;
    return Converter<T>::to_py(*v);
  }
};

namespace detail {
// Checks that `obj` may be read as a list: not a str, and a sequence. Returns the
// number of items to reserve room for (capped, since a length reported by an object
// is not a trustworthy allocation size), or -1 with an exception set: TypeError, or
// what the object's __len__ raised (sequence_length).
Py_ssize_t check_list_source(PyObject* obj);
// len(obj) for a reservation: 0 when the object has no length (TypeError, cleared, as
// the interpreter's length hint does), or -1 with the exception of its __len__ set.
Py_ssize_t sequence_length(PyObject* obj);
// TypeError for a tuple expected of length n.
bool tuple_source_error(PyObject* obj, Py_ssize_t n);
// Whether `obj` is a tuple of length n; else false with tuple_source_error's exception.
inline bool check_tuple_source(PyObject* obj, Py_ssize_t n) {
  return (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == n) || tuple_source_error(obj, n);
}
}  // namespace detail

template <typename T>
struct Converter<std::vector<T>> {
  static bool from_py(PyObject* obj, std::vector<T>& out) {
    Py_ssize_t hint = detail::check_list_source(obj);
    if (hint < 0) return false;
    Ref it = Ref::steal(PyObject_GetIter(obj));
    if (!it) return false;
    std::vector<T> items;
    items.reserve(static_cast<size_t>(hint));
    while (true) {
      Ref item = Ref::steal(PyIter_Next(it.get()));
      if (!item) {
        if (PyErr_Occurred()) return false;
        break;
      }
      T value{};
      if (!Converter<T>::from_py(item.get(), value)) return false;
      items.push_back(std::move(value));
    }
    out = std::move(items);
    return true;
  }
  static PyObject* to_py(const std::vector<T>& v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* item = Converter<T>::to_py(v[i]);
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};

template <typename... Ts>
struct Converter<std::tuple<Ts...>> {
  static bool from_py(PyObject* obj, std::tuple<Ts...>& out) {
    if (!detail::check_tuple_source(obj, sizeof...(Ts))) return false;
    return from_items(obj, out, std::index_sequence_for<Ts...>{});
  }
  static PyObject* to_py(const std::tuple<Ts...>& v) { return to_items(v, std::index_sequence_for<Ts...>{}); }

 private:
  template <size_t... I>
  static bool from_items(PyObject* obj, std::tuple<Ts...>& out, std::index_sequence<I...>) {
    return (Converter<Ts>::from_py(PyTuple_GET_ITEM(obj, I), std::get<I>(out)) && ...);
  }
  template <size_t... I>
  static PyObject* to_items(const std::tuple<Ts...>& v, std::index_sequence<I...>) {
    Ref t = Ref::steal(PyTuple_New(sizeof...(Ts)));
    if (!t) return nullptr;
    bool ok = true;
    ((ok = ok && set_item(t.get(), I, Converter<Ts>::to_py(std::get<I>(v)))), ...);
    return ok ? t.release() : nullptr;
  }
  static bool set_item(PyObject* t, size_t i, PyObject* item) {
    if (!item) return false;
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), item);
    return true;
  }
};

template <typename T>
bool convert(PyObject* obj, T& out) {
  return Converter<T>::from_py(obj, out);
}

template <typename T>
bool convert_arg(PyObject* obj, const char* name, T& out) {
  if (Converter<T>::from_py(obj, out)) return true;
  wrap_argument_error(name);
  return false;
}

template <typename T>
PyObject* to_python(const T& v) {
  return Converter<T>::to_py(v);
}

}  // namespace zentoq::py
