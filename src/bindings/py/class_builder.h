// Building the module's classes as heap types.
//
// Every class:
//   - is named "builtins.<Name>", so Python shows its module as builtins and its
//     __qualname__ as the bare name;
//   - derives from object only and cannot be subclassed (no Py_TPFLAGS_BASETYPE);
//   - has the docstring "<Name><signature>\n--\n\n<doc>" when it has a constructor, so
//     __text_signature__ shows the signature and __doc__ the doc text, or the doc text
//     alone otherwise; a class without constructor raises TypeError
//     "No constructor defined for <Name>" when called;
//   - keeps its type object in a TypeCell, built on first need and kept for the process;
//   - refuses allocation through its tp_alloc (refused_alloc): the classes are mutable,
//     and a __new__ replaced from Python reaches object.__new__, which would give an
//     object whose C++ value was never constructed. Instances are allocated by
//     make_instance (or a class's own constructor) with PyType_GenericAlloc, which
//     constructs the value in place at once.
//
// A class family header exposes one function per class, e.g.
//     PyTypeObject* compression_options_type();   // nullptr with an exception set
// implemented with a function-local `static TypeCell cell;` and `cell.get(decl)`.
// module.cpp adds the registered classes in their fixed order by calling these.
//
// Instances hold a C++ value in a Box<T>: object header, the value, the borrow flag.
// make_instance/box_dealloc construct and destroy the value in place.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/py/borrow.h"
#include "bindings/py/errors.h"

namespace zentoq::py {

struct ClassDecl {
  const char* name;                      // "Database"
  const char* text_signature = nullptr;  // "(path, options=None)"; nullptr: no constructor
  const char* doc = "";                  // doc text
  int basicsize = 0;
  // Py_tp_new, Py_tp_dealloc, Py_tp_methods, Py_tp_getset, Py_tp_repr, ... without
  // Py_tp_doc, Py_tp_alloc and the terminating {0, nullptr}. A class without
  // constructor must not give Py_tp_new.
  std::span<const PyType_Slot> slots;
};

class TypeCell {
 public:
  // The type object (borrowed); built from `decl` on first call. On failure returns
  // nullptr with RuntimeError "An error occurred while initializing class <Name>" set,
  // its cause the underlying error; a later call tries again.
  PyTypeObject* get(const ClassDecl& decl);
  // The type if already built, else nullptr (no error set).
  PyTypeObject* peek() const { return type_; }

 private:
  PyTypeObject* type_ = nullptr;
};

// The tp_new of classes without constructor.
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// The tp_alloc of every class: nullptr with TypeError
// "object.__new__(<tp_name>) is not safe, use <tp_name>.__new__()", the interpreter's
// own refusal of object.__new__ on these classes.
PyObject* refused_alloc(PyTypeObject* type, Py_ssize_t nitems);

template <typename T>
struct Box {
  PyObject_HEAD T value;
  BorrowFlag borrow;
};

template <typename T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}
template <typename T>
BorrowFlag& borrow_flag(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->borrow;
}

// A new instance of `type` (whose basicsize is sizeof(Box<T>)) holding `value`.
// nullptr with MemoryError when it cannot be allocated; `value` is then dropped.
template <typename T>
PyObject* make_instance(PyTypeObject* type, T value) {
  if (!type) return nullptr;
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<Box<T>*>(self);
  new (&box->value) T(std::move(value));
  new (&box->borrow) BorrowFlag();
  return self;
}

// tp_dealloc for Box<T> classes: destroys the value, frees the object and releases the
// reference every heap-type instance holds on its type.
template <typename T>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* box = reinterpret_cast<Box<T>*>(self);
  box->borrow.~BorrowFlag();
  box->value.~T();
  type->tp_free(self);
  Py_DECREF(type);
}

// Adds `value` to `module` under `name`, appending the name to the module's `__all__`
// (created empty when missing) first. Steals `value`, also on failure. Returns false
// with an exception set.
bool add_to_module(PyObject* module, const char* name, PyObject* value);

// Composes "<name><signature>\n--\n\n<doc>", the docstring convention that gives
// functions, methods and classes their __text_signature__.
std::string signature_doc(std::string_view name, std::string_view signature, std::string_view doc);

}  // namespace zentoq::py
