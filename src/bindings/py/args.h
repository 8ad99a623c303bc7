// Matching a call's positional and keyword arguments to a parameter list.
//
// Every parameter may be given by position or by keyword; the first `required` ones
// must be given. Mismatches raise TypeError with these texts (<callable> is e.g.
// "Database.begin()", "Database.__new__()" or "open_database()"):
//
//   <callable> takes N positional arguments but M were given      (no optional params)
//   <callable> takes from R to N positional arguments but M were given
//   <callable> got an unexpected keyword argument 'k'
//   <callable> got multiple values for argument 'k'
//   <callable> missing 2 required positional arguments: 'a' and 'b'
//                       ('a' alone; 'a', 'b', and 'c' for three or more)
//
// Checked in that order: surplus positionals, then keywords in call order, then
// missing parameters.
//
// Usage:
//   constexpr const char* kNames[] = {"token", "timeout_ms"};
//   constexpr Signature kWait{"Database.wait_for_token()", kNames, 2};
//   std::string token; int64_t timeout = 0;
//   if (!parse_args(kWait, args, nargs, kwnames, token, timeout)) return nullptr;
//
// `parse_args` binds, then converts each given argument into the matching output in
// parameter order (convert.h: a TypeError becomes "argument '<name>': ..."); the
// outputs of parameters not given keep the values the caller put there (the defaults).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "bindings/py/convert.h"

namespace zentoq::py {

struct Signature {
  std::string_view callable;
  std::span<const char* const> names;
  size_t required = 0;
};

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS). `out` has one slot per parameter and
// receives borrowed references, nullptr for a parameter not given. Returns false with
// TypeError set.
bool bind_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> out);
// Tuple-and-dict form (tp_new, tp_init); `kwargs` may be null.
bool bind_arguments(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out);

// PyMethodDef stores every function as a PyCFunction; METH_FASTCALL | METH_KEYWORDS
// functions are cast through this.
inline constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;
inline PyCFunction fastcall(PyObject* (*f)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

namespace detail {
template <typename... Outs, size_t... I>
bool convert_slots(const Signature& sig, const std::array<PyObject*, sizeof...(Outs)>& slots, std::index_sequence<I...>,
                   Outs&... outs) {
  return ((slots[I] == nullptr || convert_arg(slots[I], sig.names[I], outs)) && ...);
}
}  // namespace detail

template <typename... Outs>
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Outs&... outs) {
  std::array<PyObject*, sizeof...(Outs)> slots{};
  if (sig.names.size() != sizeof...(Outs)) {
    set_internal_failure("parameter list and outputs differ in length");
    return false;
  }
  if (!bind_arguments(sig, args, nargs, kwnames, slots)) return false;
  return detail::convert_slots(sig, slots, std::index_sequence_for<Outs...>{}, outs...);
}

template <typename... Outs>
bool parse_args_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, Outs&... outs) {
  std::array<PyObject*, sizeof...(Outs)> slots{};
  if (sig.names.size() != sizeof...(Outs)) {
    set_internal_failure("parameter list and outputs differ in length");
    return false;
  }
  if (!bind_arguments(sig, args, kwargs, slots)) return false;
  return detail::convert_slots(sig, slots, std::index_sequence_for<Outs...>{}, outs...);
}

}  // namespace zentoq::py
