// Small pieces shared by the value, record, page and statistics classes: each wraps a
// plain C++ record in a py::Box and exposes it through read-only properties, a repr and,
// for the classes that have one, a constructor. The records never change after the
// object is made (the page iterator's position aside), so reads need no borrow.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"
#include "bindings/py/method.h"

namespace zentoq::bindings::detail {

template <typename R>
const R& record_of(PyObject* self) {
  return py::unbox<R>(self);
}

// The frame of a value class's declared methods (py/method.h): the body takes the
// record, `[](const R& r) { return ...; }`; its value is converted by the declaration's
// `out`, unless it is a Python object already.
template <const char* Class, typename R>
struct RecordFrame {
  static constexpr const char* kClass = Class;
  template <const auto& D, typename... A>
  static PyObject* run(PyObject* self, A&... xs) {
    auto value = D.call(record_of<R>(self), std::move(xs)...);
    if constexpr (std::is_same_v<decltype(value), PyObject*>) {
      return value;
    } else {
      return py::finish<D>(std::move(value));
    }
  }
};

// Getter slot: a new Python value made from the field.
template <typename R, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return py::guard([&]() -> PyObject* { return py::to_python(record_of<R>(self).*Member); });
}

// repr slot from a function that formats the record.
template <typename R, std::string (*Format)(const R&)>
PyObject* repr_slot(PyObject* self) {
  return py::guard([&]() -> PyObject* { return py::Converter<std::string>::to_py(Format(record_of<R>(self))); });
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

// A new list of `count` objects, the i-th made by make(i). An object that cannot be made
// (nullptr, exception set) drops the list; a list that cannot be created is an internal
// failure.
template <typename Make>
PyObject* list_of(size_t count, Make&& make) {
  py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) {
    PyErr_Clear();
    py::set_internal_failure("could not allocate a result list");
    return nullptr;
  }
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = make(i);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A new list holding one new object of `type` per record, in order. An object that
// cannot be allocated drops the list and the records not yet placed (MemoryError).
template <typename R>
PyObject* records_to_list(PyTypeObject* type, std::vector<R> records) {
  if (!type) return nullptr;
  return list_of(records.size(), [&](size_t i) { return py::make_instance(type, std::move(records[i])); });
}

// A value class's field table: each field named once, from which the class gets its
// read-only properties, its constructor's parameters (in field order), the binder's
// names and the constructor's text signature.
//
//   constexpr detail::ValueField<Edge> kEdgeFields[] = {
//       detail::value_field<&Edge::etype>("etype"),
//       detail::value_field<&Edge::node_id>("node_id"),
//   };
//   const detail::ValueClass<Edge> kEdgeClass{"Edge", kEdgeFields};
//   ... {Py_tp_new, &detail::value_new<Edge, kEdgeClass>}, {Py_tp_getset, kEdgeClass.getset()} ...
//   ClassDecl{"Edge", kEdgeClass.signature(), doc, ...}
template <typename R>
struct ValueField {
  const char* name;
  PyObject* (*get)(PyObject* self, void* closure);
  // Converts a given argument into the record under construction (convert.h's argument
  // form); nullptr for a field that is not a constructor parameter.
  bool (*init)(PyObject* arg, const char* name, R& out);
  // The parameter's default as the signature shows it; nullptr: required.
  const char* default_text = nullptr;
};

template <auto Member, typename R, typename T>
constexpr ValueField<R> value_field_of(T R::*, const char* name, const char* default_text) {
  return ValueField<R>{
      name, &get_field<R, Member>,
      [](PyObject* arg, const char* argname, R& out) { return py::convert_arg(arg, argname, out.*Member); },
      default_text};
}

// A field read and converted as its member's type.
template <auto Member>
constexpr auto value_field(const char* name, const char* default_text = nullptr) {
  return value_field_of<Member>(Member, name, default_text);
}

// The tables a value class builds from its fields, kept for the process (the
// interpreter keeps pointers into them). Built on first use.
template <typename R>
class ValueClass {
 public:
  ValueClass(const char* name, std::span<const ValueField<R>> fields) : name_(name), fields_(fields) {
    signature_.push_back('(');
    for (size_t i = 0; i < fields.size(); ++i) {
      const ValueField<R>& f = fields[i];
      getset_.push_back(PyGetSetDef{f.name, f.get, nullptr, nullptr, nullptr});
      if (!f.init) continue;
      if (!names_.empty()) signature_ += ", ";
      signature_ += f.name;
      if (f.default_text) {
        signature_ += "=";
        signature_ += f.default_text;
      } else {
        required_ = names_.size() + 1;
      }
      names_.push_back(f.name);
    }
    signature_ += ")";
    callable_ = std::string(name) + ".__new__()";
    getset_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  }

  const char* signature() const { return signature_.c_str(); }
  PyGetSetDef* getset() const { return const_cast<PyGetSetDef*>(getset_.data()); }

  // Binds the constructor's arguments and converts the given ones, in field order, into
  // a record whose other fields keep their defaults.
  bool construct(PyObject* args, PyObject* kwargs, R& out) const {
    const py::Signature sig{callable_, names_, required_};
    std::vector<PyObject*> slots(names_.size(), nullptr);
    if (!py::bind_arguments(sig, args, kwargs, slots)) return false;
    size_t slot = 0;
    for (const ValueField<R>& f : fields_) {
      if (!f.init) continue;
      PyObject* arg = slots[slot++];
      if (arg && !f.init(arg, f.name, out)) return false;
    }
    return true;
  }

 private:
  const char* name_;
  std::span<const ValueField<R>> fields_;
  std::string signature_;
  std::string callable_;
  std::vector<const char*> names_;
  size_t required_ = 0;
  std::vector<PyGetSetDef> getset_;
};

// tp_new of a value class with a constructor.
template <typename R, const ValueClass<R>& Class>
PyObject* value_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::guard([&]() -> PyObject* {
    R r;
    if (!Class.construct(args, kwargs, r)) return nullptr;
    return py::make_instance(type, std::move(r));
  });
}

}  // namespace zentoq::bindings::detail
