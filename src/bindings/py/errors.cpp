/*
 * Sets the Python exceptions through which the bindings report failures. Messages held as C++ text
 * go through set_error, while wrap_argument_error rewrites an exception that is already pending.
 * C++ exceptions take two steps: from_current turns the one in flight into a plain value, and
 * raise turns that value into a MemoryError or the internal failure type.
 */
#include "bindings/py/errors.h"

#include <new>

#include <fmt/format.h>

#include "base/panic.h"
#include "bindings/py/convert.h"
#include "bindings/py/ref.h"

namespace zentoq::py {
namespace {

// The nullptr result lets a caller set the error and return in one statement. If the text cannot
// be built, the exception from that attempt stays set instead.
PyObject* set_error(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(Converter<std::string>::to_py(message));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

// Created on first use and kept for the process; the module does not export it, so
// code can only meet it as a raised exception.
PyObject* g_internal_failure = nullptr;

}  // namespace

void set_cannot_convert(PyObject* obj, std::string_view target) {
  Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) return;
  // The name goes into the message as the interpreter holds it: a qualified name may be
  // any str, one with a lone surrogate included, which has no UTF-8 form.
  Ref target_text = Ref::steal(Converter<std::string>::to_py(target));
  if (!target_text) return;
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%U'", qualname.get(), target_text.get());
}

void wrap_argument_error(const char* name) {
  // An exception must be pending here. With name "path", "'int' object cannot be converted to
  // 'PyString'" becomes "argument 'path': 'int' object cannot be converted to 'PyString'".
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // This clears the pending exception and takes ownership of it, so each early return below must
  // drop cause and leaves the failed step's own exception set.
  PyObject* cause = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(cause));
  if (!text) {
    Py_DECREF(cause);
    return;
  }
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) {
    Py_DECREF(cause);
    return;
  }
  Ref wrapped = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!wrapped) {
    Py_DECREF(cause);
    return;
  }
  PyException_SetCause(wrapped.get(), cause);  // steals cause
  PyErr_SetRaisedException(wrapped.release());
}

PyObject* raise_type_error(std::string_view message) { return set_error(PyExc_TypeError, message); }
PyObject* raise_value_error(std::string_view message) { return set_error(PyExc_ValueError, message); }
PyObject* raise_runtime_error(std::string_view message) { return set_error(PyExc_RuntimeError, message); }
PyObject* raise_attribute_error(std::string_view message) { return set_error(PyExc_AttributeError, message); }

PyObject* raise_failed(std::string_view action, const DbError& error) {
  return set_error(PyExc_RuntimeError, fmt::format("Failed to {}: {}", action, error.to_string()));
}

PyObject* raise_db_error(const DbError& error) { return set_error(PyExc_RuntimeError, error.to_string()); }

PyObject* internal_failure_type() {
  if (!g_internal_failure) {
    // Deriving from BaseException keeps a Python "except Exception" from swallowing it. On failure
    // the pointer stays null, so the next call tries again.
    g_internal_failure = PyErr_NewExceptionWithDoc("_zentoq.InternalFailure",
                                                   "An operation was abandoned because an internal invariant failed.",
                                                   PyExc_BaseException, nullptr);
  }
  return g_internal_failure;
}

void set_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
  if (!type) return;
  set_error(type, message);
}

void set_from_current_exception() { CapturedFailure::from_current().raise(); }

CapturedFailure CapturedFailure::from_current() {
  CapturedFailure f;
  try {
    // Rethrows the exception being handled, so this must run inside a catch block; elsewhere it
    // ends in std::terminate. bad_alloc is caught before its base std::exception, or it would lose
    // its mapping to MemoryError.
    throw;
  } catch (const std::bad_alloc&) {
    f.out_of_memory = true;
  } catch (const Panic& e) {
    f.message = e.what();
  } catch (const std::exception& e) {
    f.message = e.what();
  } catch (...) {
    f.message = "unknown internal failure";
  }
  return f;
}

// The calling thread must hold the interpreter lock.
void CapturedFailure::raise() const {
  if (out_of_memory) {
    PyErr_NoMemory();
    return;
  }
  set_internal_failure(message);
}

}  // namespace zentoq::py
