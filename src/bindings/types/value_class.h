// Small pieces shared by the value, record, page and statistics classes: each wraps a
// plain C++ record in a py::Box and exposes it through read-only properties, a repr and,
// for the classes that have one, a constructor. The records never change after the
// object is made (the page iterator's position aside), so reads need no borrow.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings/py/class_builder.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"

namespace zentoq::bindings::detail {

template <typename R>
const R& record_of(PyObject* self) {
  return py::unbox<R>(self);
}

// Getter slot: a new Python value made from the field.
template <typename R, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* { return py::to_python(record_of<R>(self).*Member); });
}

// repr slot from a function that formats the record.
template <typename R, std::string (*Format)(const R&)>
PyObject* repr_slot(PyObject* self) {
  return py::guard([&]() -> PyObject* {
    return py::Converter<std::string>::to_py(Format(record_of<R>(self)));
  });
}

// Copies the record out of an object of `type`; for another object false with TypeError
// "'<type>' object cannot be converted to '<name>'".
template <typename R>
bool extract_record(PyObject* obj, PyTypeObject* type, const char* name, R& out) {
  if (!type) return false;
  if (!PyObject_TypeCheck(obj, type)) {
    py::set_cannot_convert(obj, name);
    return false;
  }
  out = record_of<R>(obj);
  return true;
}

// A new list holding one new object of `type` per record, in order. An object that
// cannot be allocated drops the list and the records not yet placed (MemoryError);
// a list that cannot be created is an internal failure.
template <typename R>
PyObject* records_to_list(PyTypeObject* type, std::vector<R> records) {
  if (!type) return nullptr;
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
  if (!list) {
    PyErr_Clear();
    py::set_internal_failure("could not allocate a result list");
    return nullptr;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    PyObject* item = py::make_instance(type, std::move(records[i]));
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace zentoq::bindings::detail
