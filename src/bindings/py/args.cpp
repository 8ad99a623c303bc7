/*
 * Sorts a call's arguments into one slot per parameter, for both the vectorcall and the
 * tuple-and-dict calling forms. Each form fills the positional slots, passes its keywords one by
 * one to a shared helper, then checks that the required slots are filled. Slots hold borrowed
 * references and must be null on entry, because a non-null slot counts as already given.
 */
#include "bindings/py/args.h"

#include <string>

#include <fmt/format.h>

#include "bindings/py/ref.h"

namespace zentoq::py {
namespace {

// Returns false in every case, so callers can return its result directly. With 1 required of 2
// names and 3 given, the text reads "takes from 1 to 2 positional arguments but 3 were given".
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required != sig.names.size()) {
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given", sig.callable,
                                 sig.required, sig.names.size(), given, verb));
  } else {
    raise_type_error(
        fmt::format("{} takes {} positional arguments but {} {} given", sig.callable, sig.names.size(), given, verb));
  }
  return false;
}

bool missing_required(const Signature& sig, std::span<PyObject*> out) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return true;
  std::string msg = fmt::format("{} missing {} required positional {}: ", sig.callable, missing.size(),
                                missing.size() == 1 ? "argument" : "arguments");
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two names give 'a' and 'b'; three give 'a', 'b', and 'c', as the comma is added only above
    // two.
    if (i != 0) {
      if (missing.size() > 2) msg += ',';
      msg += i + 1 == missing.size() ? " and " : " ";
    }
    msg += '\'';
    msg += missing[i];
    msg += '\'';
  }
  raise_type_error(msg);
  return false;
}

// Puts one keyword argument into its slot.
bool bind_keyword(const Signature& sig, Py_ssize_t nargs, PyObject* key, PyObject* value, std::span<PyObject*> out) {
  if (!PyUnicode_Check(key)) {
    raise_type_error("keywords must be strings");
    return false;
  }
  Py_ssize_t len = 0;
  const char* k = PyUnicode_AsUTF8AndSize(key, &len);
  if (!k) {
    // A lone surrogate leaves the key without UTF-8 form, so it names no parameter:
    // an unknown keyword, shown as given.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    // The key has no UTF-8 form for fmt, so PyErr_Format inserts it as a Python object, and %U
    // needs the callable's name as one too.
    Ref callable = Ref::steal(Converter<std::string>::to_py(sig.callable));
    if (callable) PyErr_Format(PyExc_TypeError, "%U got an unexpected keyword argument '%U'", callable.get(), key);
    return false;
  }
  std::string_view name(k, static_cast<size_t>(len));
  for (size_t i = 0; i < sig.names.size(); ++i) {
    if (name != sig.names[i]) continue;
    if (static_cast<Py_ssize_t>(i) < nargs || out[i]) {
      raise_type_error(fmt::format("{} got multiple values for argument '{}'", sig.callable, name));
      return false;
    }
    out[i] = value;
    return true;
  }
  raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", sig.callable, name));
  return false;
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out) {
  // Clears the flag bit that a vectorcall count may carry; it must happen before the count is
  // compared or used as an index.
  nargs = PyVectorcall_NARGS(nargs);
  if (nargs > static_cast<Py_ssize_t>(sig.names.size())) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      // Keyword values follow the positional ones in args: with nargs 2, the first keyword's value
      // is args[2].
      if (!bind_keyword(sig, nargs, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out)) {
        return false;
      }
    }
  }
  return missing_required(sig, out);
}

bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > static_cast<Py_ssize_t>(sig.names.size())) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next lends its references, so the slots stay valid only while kwargs keeps those
    // values.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, nargs, key, value, out)) return false;
    }
  }
  return missing_required(sig, out);
}

}  // namespace zentoq::py
