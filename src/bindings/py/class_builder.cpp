#include "bindings/py/class_builder.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bindings/py/ref.h"

namespace zentoq::py {
namespace {

std::string_view bare_name(const char* tp_name) {
  std::string_view name(tp_name);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return name;
}

bool has_slot(std::span<const PyType_Slot> slots, int id) {
  for (const PyType_Slot& s : slots) {
    if (s.slot == id) return true;
  }
  return false;
}

// Name and docstring of every class built, kept for the process: the type objects
// built from them live as long.
struct ClassTexts {
  std::string name;
  std::string doc;
};

}  // namespace

std::string signature_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  return fmt::format("{}{}\n--\n\n{}", name, signature, doc);
}

PyObject* no_constructor_new(PyTypeObject* type, PyObject*, PyObject*) {
  return raise_type_error(fmt::format("No constructor defined for {}", bare_name(type->tp_name)));
}

PyObject* refused_alloc(PyTypeObject* type, Py_ssize_t) {
  return raise_type_error(
      fmt::format("object.__new__({}) is not safe, use {}.__new__()", type->tp_name, type->tp_name));
}

PyTypeObject* TypeCell::get(const ClassDecl& decl) {
  if (type_) return type_;
  static std::vector<std::unique_ptr<ClassTexts>> texts;
  auto owned = std::make_unique<ClassTexts>();
  owned->name = fmt::format("builtins.{}", decl.name);
  owned->doc = decl.text_signature ? signature_doc(decl.name, decl.text_signature, decl.doc) : std::string(decl.doc);
  std::vector<PyType_Slot> slots(decl.slots.begin(), decl.slots.end());
  if (!has_slot(decl.slots, Py_tp_new)) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor_new)});
  }
  slots.push_back({Py_tp_alloc, reinterpret_cast<void*>(&refused_alloc)});
  slots.push_back({Py_tp_doc, const_cast<char*>(owned->doc.c_str())});
  slots.push_back({0, nullptr});
  PyType_Spec ts{owned->name.c_str(), decl.basicsize, 0, Py_TPFLAGS_DEFAULT, slots.data()};
  PyObject* type = PyType_FromSpec(&ts);
  if (!type) {
    PyObject* cause = PyErr_GetRaisedException();
    raise_runtime_error(fmt::format("An error occurred while initializing class {}", decl.name));
    PyObject* err = PyErr_GetRaisedException();
    if (err) {
      PyException_SetCause(err, cause);
      PyErr_SetRaisedException(err);
    } else {
      Py_XDECREF(cause);
    }
    return nullptr;
  }
  texts.push_back(std::move(owned));
  type_ = reinterpret_cast<PyTypeObject*>(type);
  return type_;
}

bool add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return false;
  PyObject* dict = PyModule_GetDict(module);
  if (!dict) return false;
  // The lookup must tell a missing list from a failed lookup (no memory for the key):
  // taking the failure for "missing" would put an empty list in place of the names
  // already added.
  PyObject* found = nullptr;
  if (PyDict_GetItemStringRef(dict, "__all__", &found) < 0) return false;
  Ref all = Ref::steal(found);
  if (!all) {
    all = Ref::steal(PyList_New(0));
    if (!all || PyDict_SetItemString(dict, "__all__", all.get()) < 0) return false;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text) return false;
  if (!PyList_Check(all.get()) || PyList_Append(all.get(), text.get()) < 0) {
    // The list was made here; failing to extend it is a broken invariant.
    PyErr_Clear();
    set_internal_failure(fmt::format("could not append {} to __all__", name));
    return false;
  }
  return PyModule_AddObjectRef(module, name, owned.get()) == 0;
}

}  // namespace zentoq::py
