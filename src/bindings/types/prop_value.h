// The Python class PropValue (no constructor; static constructors null, bool, int,
// float, string, vector; read-only properties; value()) around the record of
// prop_value_record.h, and the float list builder shared with the vector methods.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "bindings/py/convert.h"
#include "bindings/types/prop_value_record.h"

namespace zentoq::bindings {

// A new list of floats, one per element in order. A failed allocation is raised as an
// internal failure; returns nullptr then.
PyObject* floats_to_list(std::vector<double> values);

// The type object (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* prop_value_type();

}  // namespace zentoq::bindings

namespace zentoq::py {

template <>
struct Converter<bindings::PropValue> {
  static bool from_py(PyObject* obj, bindings::PropValue& out) { return bindings::PropValue::extract(obj, out); }
  static PyObject* to_py(const bindings::PropValue& v) { return bindings::PropValue::create_object(v); }
};

}  // namespace zentoq::py
