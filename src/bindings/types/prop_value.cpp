#include "bindings/types/prop_value.h"

#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"

namespace zentoq::bindings {
namespace {

using py::Box;
using py::Converter;
using py::guard;
using py::Signature;
using py::unbox;

using Kind = PropValue::Kind;

const PropValue& self_value(PyObject* self) { return unbox<PropValue>(self); }

// One static constructor taking `value`: bind, convert, build, wrap.
template <typename T, PropValue (*Make)(T)>
PyObject* static_ctor(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    T value{};
    PyObject* slot = nullptr;
    if (!py::bind_arguments(sig, args, nargs, kwnames, std::span<PyObject*>(&slot, 1))) {
      return nullptr;
    }
    if (!py::convert_arg(slot, "value", value)) return nullptr;
    return PropValue::create_object(Make(std::move(value)));
  });
}

constexpr const char* kValueParam[] = {"value"};

#define ZQ_STATIC_CTOR(fn, T, Make, label)                                              \
  PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
    static constexpr Signature kSig{label, kValueParam, 1};                             \
    return static_ctor<T, Make>(kSig, args, nargs, kwnames);                            \
  }
ZQ_STATIC_CTOR(py_bool, bool, &PropValue::of_bool, "PropValue.bool()")
ZQ_STATIC_CTOR(py_int, int64_t, &PropValue::of_int, "PropValue.int()")
ZQ_STATIC_CTOR(py_float, double, &PropValue::of_float, "PropValue.float()")
ZQ_STATIC_CTOR(py_string, std::string, &PropValue::of_string, "PropValue.string()")
ZQ_STATIC_CTOR(py_vector, std::vector<double>, &PropValue::of_vector, "PropValue.vector()")
#undef ZQ_STATIC_CTOR

PyObject* py_null(PyObject*, PyObject*) {
  return guard([]() -> PyObject* { return PropValue::create_object(PropValue::null()); });
}

PyObject* py_value(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const PropValue& v = self_value(self);
    switch (v.kind()) {
      case Kind::Bool:
        return py::to_python(v.bool_value.value_or(false));
      case Kind::Int:
        return py::to_python(v.int_value.value_or(0));
      case Kind::Float:
        return py::to_python(v.float_value.value_or(0.0));
      case Kind::String:
        return Converter<std::string>::to_py(v.string_value ? *v.string_value : "");
      case Kind::Vector:
        return floats_to_list(v.vector_value.value_or(std::vector<double>{}));
      case Kind::Null:
      case Kind::Unknown:
        break;
    }
    Py_RETURN_NONE;
  });
}

PyObject* py_repr(PyObject* self) {
  return guard([&]() -> PyObject* { return Converter<std::string>::to_py(self_value(self).repr()); });
}

template <auto Member>
PyObject* get_member(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return py::to_python(self_value(self).*Member); });
}

PyObject* get_vector(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& v = self_value(self).vector_value;
    if (!v) Py_RETURN_NONE;
    return floats_to_list(*v);
  });
}

PyMethodDef kMethods[] = {
    {"null", py_null, METH_NOARGS | METH_STATIC, "null()\n--\n\nCreate a null value"},
    {"bool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_bool)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "bool(value)\n--\n\nCreate a boolean value"},
    {"int", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_int)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "int(value)\n--\n\nCreate an integer value"},
    {"float", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_float)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "float(value)\n--\n\nCreate a float value"},
    {"string", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_string)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "string(value)\n--\n\nCreate a string value"},
    {"vector", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_vector)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "vector(value)\n--\n\nCreate a vector value"},
    {"value", py_value, METH_NOARGS, "value($self)\n--\n\nGet the Python value"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"prop_type", get_member<&PropValue::prop_type>, nullptr, nullptr, nullptr},
    {"bool_value", get_member<&PropValue::bool_value>, nullptr, nullptr, nullptr},
    {"int_value", get_member<&PropValue::int_value>, nullptr, nullptr, nullptr},
    {"float_value", get_member<&PropValue::float_value>, nullptr, nullptr, nullptr},
    {"string_value", get_member<&PropValue::string_value>, nullptr, nullptr, nullptr},
    {"vector_value", get_vector, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<PropValue>)},
    {Py_tp_repr, reinterpret_cast<void*>(&py_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
};

const py::ClassDecl kSpec{"PropValue", nullptr, "Property value wrapper for Python",
                          static_cast<int>(sizeof(Box<PropValue>)), kSlots};

}  // namespace

bool PropValue::extract(PyObject* obj, PropValue& out) {
  PyTypeObject* type = prop_value_type();
  if (!type) return false;
  if (!PyObject_TypeCheck(obj, type)) {
    py::set_cannot_convert(obj, "PropValue");
    return false;
  }
  out = self_value(obj);
  return true;
}

PyObject* PropValue::create_object(PropValue record) { return py::make_instance(prop_value_type(), std::move(record)); }

PyObject* floats_to_list(std::vector<double> values) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    PyErr_Clear();
    py::set_internal_failure("could not allocate a list of floats");
    return nullptr;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(values[i]);
    if (!f) {
      PyErr_Clear();
      py::set_internal_failure("could not allocate a float");
      return nullptr;
    }
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyTypeObject* prop_value_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
