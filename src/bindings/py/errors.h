// How errors reach Python.
//
// - Conversion failures are TypeError/OverflowError/ValueError as the interpreter or the
//   converters raise them; a TypeError of a named argument is raised again as
//   "argument '<name>': <message>" with the first error as its cause.
// - Engine errors (DbError) are RuntimeError "Failed to <action>: <display text>", or
//   the display text alone where an operation reports it bare.
// - A C++ exception escaping the engine (a Panic from a broken invariant, or any other)
//   must never unwind into the interpreter: every entry point runs inside `guard`, which
//   turns it into the internal-failure exception below (a BaseException subclass, so an
//   `except Exception` handler does not swallow it), or MemoryError for bad_alloc.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace zentoq::py {

// TypeError "'<type name of obj>' object cannot be converted to '<target>'".
void set_cannot_convert(PyObject* obj, std::string_view target);

// If the pending exception is a TypeError, replaces it with TypeError
// "argument '<name>': <message>" whose __cause__ is the original. Other pending
// exceptions are left as they are.
void wrap_argument_error(const char* name);

// Each sets the exception and returns nullptr, so a method can `return raise_...(...)`.
PyObject* raise_type_error(std::string_view message);
PyObject* raise_value_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* raise_attribute_error(std::string_view message);
// RuntimeError "Failed to <action>: <error display text>".
PyObject* raise_failed(std::string_view action, const DbError& error);
// RuntimeError holding the error's display text alone.
PyObject* raise_db_error(const DbError& error);

// The exception type of internal failures, created on first use; nullptr only when the
// interpreter cannot create it (an exception is then set).
PyObject* internal_failure_type();
// Sets the internal-failure exception with `message`.
void set_internal_failure(std::string_view message);
// Sets the Python exception matching the exception currently being handled (call only
// inside a catch block): MemoryError for std::bad_alloc, the internal failure otherwise.
void set_from_current_exception();

// An exception captured while a lock was held, raised later once the lock is released
// (no Python object may be created under a handle or engine lock).
struct CapturedFailure {
  bool out_of_memory = false;
  std::string message;
  static CapturedFailure from_current();
  void raise() const;
};

// The value an entry point returns with an exception set.
template <typename R>
constexpr R error_return() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

// Runs `body` and turns an escaping C++ exception into a Python exception. Every
// function the interpreter calls (methods, getters, setters, slots, module init) wraps
// its body in this. The forced unwinding of a thread the interpreter ends at exit
// (py/allow_threads.h) is no exception to turn: it goes on to the thread's start, as the
// C runtime requires (swallowing it aborts the process).
template <typename F>
auto guard(F&& body) -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (...) {
    // Only C++ exceptions have a type; the forced unwinding has none (and no object a
    // handler of abi::__forced_unwind& could bind to).
    if (abi::__cxa_current_exception_type() == nullptr) throw;
    set_from_current_exception();
    return error_return<R>();
  }
}

}  // namespace zentoq::py
