/*
 * Wraps one property value as a Python object that stores just a variant, whose index is the
 * value's kind. The static constructors build that variant directly, while
 * create_object(PropValue) packs a full record into it first. Reads go the other way: value() and
 * vector_value take the alternative straight from the variant, and the other properties and repr
 * unpack a temporary record. Native callers get at the value through packed() or extract(), which
 * check the object's type before touching its storage.
 */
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

using Packed = PropValue::Packed;

// Does no type check, so `self` must already be known to be a PropValue; packed() checks arbitrary
// objects before calling this.
const Packed& packed_of(PyObject* self) { return unbox<Packed>(self); }
// Copies a string or vector into the temporary record, so its cost grows with the value.
PropValue self_value(PyObject* self) { return PropValue::unpack(packed_of(self)); }

// The static constructors: one per kind (the alternative `I` of Packed), taking `value`.
template <typename T, size_t I>
PyObject* make(PyObject*, T value) {
  // Building by index ties the stored kind to `I`: make<int64_t, 2> given 5 stores index 2, which
  // unpack later reads as "int".
  return PropValue::create_object(Packed(std::in_place_index<I>, std::move(value)));
}

PyObject* value_of(PyObject* self) {
  const Packed& v = packed_of(self);
  // The case numbers are the positions in Packed and must change together with it, as must those
  // in unpack and to_property_value. Index 0, the null value, reaches the default and becomes
  // None.
  switch (v.index()) {
    case 1:
      return py::to_python(std::get<1>(v));
    case 2:
      return py::to_python(std::get<2>(v));
    case 3:
      return py::to_python(std::get<3>(v));
    case 4:
      return Converter<std::string>::to_py(std::get<4>(v));
    case 5:
      return floats_to_list(std::get<5>(v));
    default:
      break;
  }
  Py_RETURN_NONE;
}

// A named array because a string literal cannot be a template argument, which ClassFrame needs.
constexpr char kClassName[] = "PropValue";
using Frame = py::ClassFrame<kClassName>;
// A default-constructed Packed holds its first alternative, monostate, which is the null kind.
constexpr py::Method kNull{.name = "null",
                           .doc = "Create a null value",
                           .call = [](PyObject*) { return PropValue::create_object(Packed()); },
                           .is_static = true};
constexpr py::Method kBool{
    .name = "bool", .params = "value", .doc = "Create a boolean value", .call = make<bool, 1>, .is_static = true};
constexpr py::Method kInt{
    .name = "int", .params = "value", .doc = "Create an integer value", .call = make<int64_t, 2>, .is_static = true};
constexpr py::Method kFloat{
    .name = "float", .params = "value", .doc = "Create a float value", .call = make<double, 3>, .is_static = true};
constexpr py::Method kString{.name = "string",
                             .params = "value",
                             .doc = "Create a string value",
                             .call = make<std::string, 4>,
                             .is_static = true};
constexpr py::Method kVector{.name = "vector",
                             .params = "value",
                             .doc = "Create a vector value",
                             .call = make<std::vector<double>, 5>,
                             .is_static = true};
constexpr py::Method kValue{.name = "value", .doc = "Get the Python value", .call = value_of};

PyObject* py_repr(PyObject* self) {
  return guard([&]() -> PyObject* { return Converter<std::string>::to_py(self_value(self).repr()); });
}

template <auto Member>
PyObject* get_member(PyObject* self, void*) {
  // For an object made by PropValue.int(5), unpack sets prop_type to "int" and int_value to 5 and
  // leaves the other value fields empty.
  return guard([&]() -> PyObject* { return py::to_python(self_value(self).*Member); });
}

PyObject* get_vector(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const Packed& v = packed_of(self);
    // Reading the variant directly avoids the extra vector copy that self_value would make. Other
    // kinds answer None, while an empty vector still answers an empty list.
    if (v.index() != 5) Py_RETURN_NONE;
    return floats_to_list(std::get<5>(v));
  });
}

// Not const, because the slot below takes a plain void pointer. The null entry ends the table.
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
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<Packed>)},
    {Py_tp_repr, reinterpret_cast<void*>(&py_repr)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
};

const py::ClassDecl kSpec{"PropValue", nullptr, "Property value wrapper for Python",
                          static_cast<int>(sizeof(Box<Packed>)), kSlots};

}  // namespace

const PropValue::Packed* PropValue::packed(PyObject* obj) {
  PyTypeObject* type = prop_value_type();
  // Here the class itself could not be built, and that exception is left in place.
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    py::set_cannot_convert(obj, "PropValue");
    return nullptr;
  }
  return &packed_of(obj);
}

bool PropValue::extract(PyObject* obj, PropValue& out) {
  const Packed* v = packed(obj);
  if (!v) return false;
  // unpack copies the value, so `out` does not depend on `obj` afterwards. On failure `out` is
  // left as it was.
  out = unpack(*v);
  return true;
}

// Packing yields a Packed, which selects the overload below. A record of kind "int" that also has
// string_value set keeps just the integer.
PyObject* PropValue::create_object(PropValue record) { return create_object(std::move(record).pack()); }

PyObject* PropValue::create_object(Packed value) { return py::make_instance(prop_value_type(), std::move(value)); }

PyObject* floats_to_list(std::vector<double> values) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) {
    // Drops the interpreter's own allocation error so that the internal failure replaces it.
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
    // SET_ITEM takes over the reference to `f`, so it is not released here. The list's slots start
    // out null, so the list must not reach Python code until the loop has filled them; an early
    // return drops it half filled, which list deallocation accepts.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), f);
  }
  return list.release();
}

PyTypeObject* prop_value_type() {
  static py::TypeCell cell;
  return cell.get(kSpec);
}

}  // namespace zentoq::bindings
