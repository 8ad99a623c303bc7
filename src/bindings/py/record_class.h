// The building block of the option classes: a Python class that wraps a plain record
// whose fields are all optional (`std::optional<T>` members, None meaning unset).
//
// A class is a short declaration: the record, its field table, a repr, and a traits
// specialisation naming them:
//
//   struct VacuumOptions { std::optional<bool> shrink_wal; std::optional<uint32_t> min_wal_size; };
//   constexpr Field<VacuumOptions> kVacuumFields[] = {
//       field<&VacuumOptions::shrink_wal>("shrink_wal"),
//       field<&VacuumOptions::min_wal_size>("min_wal_size"),
//   };
//   template <> struct RecordTraits<VacuumOptions> {
//     static const RecordClassDecl<VacuumOptions>& decl();   // name, doc, fields, repr
//   };
//   PyTypeObject* t = RecordClass<VacuumOptions>::type();
//
// What the class then does:
//   - constructor "(f1=None, f2=None, ...)" in field order, all positional-or-keyword,
//     each converted by Converter<T> with the argument-error wrapping of convert.h;
//   - a read-write property per field with `property` set (help text as __doc__): get
//     gives None or a new Python value; set converts first (None unsets), then borrows
//     the object exclusively and replaces the field, so a failed set keeps the old
//     value; delete raises AttributeError "can't delete attribute";
//   - `Converter<Record>` (copy out of an instance, TypeError "... cannot be converted
//     to '<Name>'" for anything else; to_py makes a new instance holding a copy).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/py/args.h"
#include "bindings/py/borrow.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/convert.h"
#include "bindings/py/errors.h"

namespace zentoq::py {

template <typename Record>
struct Field {
  const char* name;
  const char* doc;  // property help text; nullptr for none
  bool property;    // false: a constructor parameter without attribute
  // Converts `value` (None unsets) straight into a record under construction.
  bool (*init)(Record& record, PyObject* value, const char* name);
  // The property setter body: converts, then borrows `self` exclusively and replaces.
  bool (*assign)(PyObject* self, PyObject* value, const char* name);
  PyObject* (*read)(const Record& record);
};

template <typename Record>
struct RecordClassDecl {
  const char* name;
  const char* doc;
  std::span<const Field<Record>> fields;
  std::string (*repr)(const Record& record);
  std::span<const PyMethodDef> methods = {};  // extra methods, no terminator
};

// Specialise with `static const RecordClassDecl<R>& decl();`.
template <typename Record>
struct RecordTraits;

namespace detail {
template <typename M>
struct member_of;
template <typename C, typename T>
struct member_of<std::optional<T> C::*> {
  using record = C;
  using value = T;
};
}  // namespace detail

template <typename Record>
class RecordClass {
 public:
  static PyTypeObject* type() {
    static TypeCell cell;
    if (PyTypeObject* t = cell.peek()) return t;
    Tables& t = tables();
    return cell.get(t.class_decl);
  }

  static PyObject* create(Record record) { return make_instance(type(), std::move(record)); }

  // Copies the record out of an instance under a shared borrow.
  static bool extract(PyObject* obj, Record& out) {
    PyTypeObject* t = type();
    if (!t) return false;
    if (!PyObject_TypeCheck(obj, t)) {
      set_cannot_convert(obj, RecordTraits<Record>::decl().name);
      return false;
    }
    SharedBorrow b(borrow_flag<Record>(obj));
    if (!b.ok()) return false;
    out = unbox<Record>(obj);
    return true;
  }

 private:
  struct Tables {
    std::string signature;
    std::string callable;
    std::vector<const char*> names;
    std::vector<PyGetSetDef> getset;
    std::vector<PyMethodDef> methods;
    std::vector<PyType_Slot> slots;
    ClassDecl class_decl{};
    bool built = false;
  };

  // Built once; the interpreter keeps pointers into these arrays for the process.
  static Tables& tables() {
    static Tables t;
    if (!t.built) build(&t);
    return t;
  }

  static void build(Tables* t) {
    const RecordClassDecl<Record>& decl = RecordTraits<Record>::decl();
    t->built = true;
    t->signature.push_back('(');
    for (size_t i = 0; i < decl.fields.size(); ++i) {
      const Field<Record>& f = decl.fields[i];
      if (i) t->signature += ", ";
      t->signature += f.name;
      t->signature += "=None";
      t->names.push_back(f.name);
      if (f.property) {
        t->getset.push_back(PyGetSetDef{f.name, &get_field, &set_field, f.doc, const_cast<Field<Record>*>(&f)});
      }
    }
    t->signature += ")";
    t->callable = std::string(decl.name) + ".__new__()";
    t->getset.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
    t->methods.assign(decl.methods.begin(), decl.methods.end());
    t->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    t->slots = {
        {Py_tp_new, reinterpret_cast<void*>(&construct)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&box_dealloc<Record>)},
        {Py_tp_repr, reinterpret_cast<void*>(&repr)},
        {Py_tp_getset, t->getset.data()},
        {Py_tp_methods, t->methods.data()},
    };
    t->class_decl =
        ClassDecl{decl.name, t->signature.c_str(), decl.doc, static_cast<int>(sizeof(Box<Record>)), t->slots};
  }

  static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&]() -> PyObject* {
      const RecordClassDecl<Record>& decl = RecordTraits<Record>::decl();
      Tables& t = tables();
      Signature sig{t.callable, t.names, 0};
      std::vector<PyObject*> slots(decl.fields.size(), nullptr);
      if (!bind_arguments(sig, args, kwargs, slots)) return nullptr;
      Record record{};
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] && !decl.fields[i].init(record, slots[i], decl.fields[i].name)) return nullptr;
      }
      return make_instance(type, std::move(record));
    });
  }

  static PyObject* repr(PyObject* self) {
    return guard([&]() -> PyObject* {
      std::string text;
      {
        SharedBorrow b(borrow_flag<Record>(self));
        if (!b.ok()) return nullptr;
        text = RecordTraits<Record>::decl().repr(unbox<Record>(self));
      }
      return Converter<std::string>::to_py(text);
    });
  }

  static PyObject* get_field(PyObject* self, void* closure) {
    return guard([&]() -> PyObject* {
      auto* f = static_cast<const Field<Record>*>(closure);
      SharedBorrow b(borrow_flag<Record>(self));
      if (!b.ok()) return nullptr;
      return f->read(unbox<Record>(self));
    });
  }

  static int set_field(PyObject* self, PyObject* value, void* closure) {
    return guard([&]() -> int {
      auto* f = static_cast<const Field<Record>*>(closure);
      if (!value) {
        raise_attribute_error("can't delete attribute");
        return -1;
      }
      return f->assign(self, value, f->name) ? 0 : -1;
    });
  }
};

// A field entry for `std::optional<T> Record::*Member`.
template <auto Member>
constexpr auto field(const char* name, const char* doc = nullptr, bool property = true) {
  using Traits = detail::member_of<decltype(Member)>;
  using Record = typename Traits::record;
  using T = typename Traits::value;
  return Field<Record>{
      name,
      doc,
      property,
      [](Record& record, PyObject* value, const char* argname) -> bool {
        return convert_arg(value, argname, record.*Member);
      },
      [](PyObject* self, PyObject* value, const char* argname) -> bool {
        std::optional<T> converted;
        if (!convert_arg(value, argname, converted)) return false;
        ExclusiveBorrow b(borrow_flag<Record>(self));
        if (!b.ok()) return false;
        unbox<Record>(self).*Member = std::move(converted);
        return true;
      },
      [](const Record& record) -> PyObject* { return to_python(record.*Member); },
  };
}

template <typename Record>
  requires requires { RecordTraits<Record>::decl(); }
struct Converter<Record> {
  static bool from_py(PyObject* obj, Record& out) { return RecordClass<Record>::extract(obj, out); }
  static PyObject* to_py(const Record& v) { return RecordClass<Record>::create(v); }
};

}  // namespace zentoq::py
