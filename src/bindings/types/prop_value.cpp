#include "bindings/types/prop_value.h"

#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/method.h"

namespace zentoq::bindings {
namespace {

using py::Box;
using py::Converter;
using py::guard;
using py::unbox;

using Kind = PropValue::Kind;

const PropValue& self_value(PyObject* self) { return unbox<PropValue>(self); }

// The static constructors: one per kind, taking `value`.
template <typename T, PropValue (*Make)(T)>
PyObject* make(PyObject*, T value) {
  return PropValue::create_object(Make(std::move(value)));
}

PyObject* value_of(PyObject* self) {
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
}

constexpr char kClassName[] = "PropValue";
using Frame = py::ClassFrame<kClassName>;
constexpr py::Method kNull{.name = "null",
                           .doc = "Create a null value",
                           .call = [](PyObject*) { return PropValue::create_object(PropValue::null()); },
                           .is_static = true};
constexpr py::Method kBool{.name = "bool",
                           .params = "value",
                           .doc = "Create a boolean value",
                           .call = make<bool, &PropValue::of_bool>,
                           .is_static = true};
constexpr py::Method kInt{.name = "int",
                          .params = "value",
                          .doc = "Create an integer value",
                          .call = make<int64_t, &PropValue::of_int>,
                          .is_static = true};
constexpr py::Method kFloat{.name = "float",
                            .params = "value",
                            .doc = "Create a float value",
                            .call = make<double, &PropValue::of_float>,
                            .is_static = true};
constexpr py::Method kString{.name = "string",
                             .params = "value",
                             .doc = "Create a string value",
                             .call = make<std::string, &PropValue::of_string>,
                             .is_static = true};
constexpr py::Method kVector{.name = "vector",
                             .params = "value",
                             .doc = "Create a vector value",
                             .call = make<std::vector<double>, &PropValue::of_vector>,
                             .is_static = true};
constexpr py::Method kValue{.name = "value", .doc = "Get the Python value", .call = value_of};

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
    py::def<Frame, kNull>(),   py::def<Frame, kBool>(),   py::def<Frame, kInt>(),   py::def<Frame, kFloat>(),
    py::def<Frame, kString>(), py::def<Frame, kVector>(), py::def<Frame, kValue>(), {nullptr, nullptr, 0, nullptr},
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
