/*
 * Turns health-check records into Python objects whose fields can be read but not assigned. A
 * record enters through health_check_result_to_python, which moves it into a new instance; after
 * that the getters, methods and truth-value slots read it in place through record_of. Entries stay
 * plain records inside the result until Python asks for a list of them. The getter and method
 * tables feed the slot tables, these feed the class declarations, and the two type functions pass
 * the declarations to their type cells.
 */
#include "bindings/types/health.h"

#include <algorithm>
#include <vector>

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
#include "metrics/repr.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::records_to_list;
using detail::repr_slot;
using py::guard;
using E = metrics::HealthCheckEntry;
using R = metrics::HealthCheckResult;

std::string entry_repr(const E& e) { return metrics::repr(e); }
std::string result_repr(const R& r) { return metrics::repr(r); }

// Serves both counts in one scan: `passed` says which flag value to count, so the two counts add
// up to checks.size(). With flags true, false, true the result is 2 for true and 1 for false; an
// empty list gives 0 for both.
int64_t count_passed(const R& r, bool passed) {
  return std::count_if(r.checks.begin(), r.checks.end(), [&](const E& e) { return e.passed == passed; });
}

PyObject* result_checks(PyObject* self, void*) {
  return guard([&]() -> PyObject* { return records_to_list(health_check_entry_type(), record_of<R>(self).checks); });
}

PyObject* result_passed_count(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* { return py::to_python(count_passed(record_of<R>(self), true)); });
}

PyObject* result_failed_count(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* { return py::to_python(count_passed(record_of<R>(self), false)); });
}

PyObject* result_failed_checks(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    std::vector<E> failed;
    for (const E& e : record_of<R>(self).checks) {
      if (!e.passed) failed.push_back(e);
    }
    // `failed` is a local copy and can be moved from. result_checks passes the record's own vector
    // and must not do the same, or the result would lose its checks.
    return records_to_list(health_check_entry_type(), std::move(failed));
  });
}

// Truth follows the stored flag and not a count over `checks`. Reading a bool cannot throw, so no
// guard is needed, and the slot's error value -1 never occurs.
int result_bool(PyObject* self) { return record_of<R>(self).healthy ? 1 : 0; }
int entry_bool(PyObject* self) { return record_of<E>(self).passed ? 1 : 0; }

PyGetSetDef kEntryGetSet[] = {
    {"name", get_field<E, &E::name>, nullptr, nullptr, nullptr},
    {"passed", get_field<E, &E::passed>, nullptr, nullptr, nullptr},
    {"message", get_field<E, &E::message>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kResultGetSet[] = {
    {"healthy", get_field<R, &R::healthy>, nullptr, nullptr, nullptr},
    {"checks", result_checks, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython splits each doc string at the "--" line: the part before it becomes the text signature,
// the rest the visible doc.
PyMethodDef kResultMethods[] = {
    {"passed_count", result_passed_count, METH_NOARGS, "passed_count($self)\n--\n\nGet count of passed checks"},
    {"failed_count", result_failed_count, METH_NOARGS, "failed_count($self)\n--\n\nGet count of failed checks"},
    {"failed_checks", result_failed_checks, METH_NOARGS, "failed_checks($self)\n--\n\nGet list of failed checks"},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kEntrySlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<E>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<E, entry_repr>)},
    {Py_nb_bool, reinterpret_cast<void*>(&entry_bool)},
    {Py_tp_getset, kEntryGetSet},
};

const PyType_Slot kResultSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<R>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<R, result_repr>)},
    {Py_nb_bool, reinterpret_cast<void*>(&result_bool)},
    {Py_tp_getset, kResultGetSet},
    {Py_tp_methods, kResultMethods},
};

const py::ClassDecl kEntryDecl{"HealthCheckEntry", nullptr, "Health check entry", static_cast<int>(sizeof(py::Box<E>)),
                               kEntrySlots};
const py::ClassDecl kResultDecl{"HealthCheckResult", nullptr, "Health check result",
                                static_cast<int>(sizeof(py::Box<R>)), kResultSlots};

}  // namespace

PyTypeObject* health_check_entry_type() {
  static py::TypeCell cell;
  return cell.get(kEntryDecl);
}

PyTypeObject* health_check_result_type() {
  static py::TypeCell cell;
  return cell.get(kResultDecl);
}

// Taken by value so that a caller can move its record in without copying the list of checks.
PyObject* health_check_result_to_python(metrics::HealthCheckResult record) {
  return py::make_instance(health_check_result_type(), std::move(record));
}

}  // namespace zentoq::bindings
