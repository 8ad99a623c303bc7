/*
 * Exposes four statistics records to Python as classes whose objects carry a boxed copy of the
 * record. Each class is described by static tables (getters, slots and, for three of them,
 * methods) that a ClassDecl ties together; its type function hands that declaration to a TypeCell,
 * and create_object boxes a record into an instance of the resulting type. From then on getters,
 * methods and repr read the record through record_of and convert what they find. The tables are
 * referred to by the live types, so they must stay static.
 */
#include "bindings/types/stats.h"

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

// repr_slot takes a plain function pointer as its template argument, which a member function
// cannot be, so this free function forwards to the record's own repr().
template <typename R>
std::string repr_of(const R& r) {
  return r.repr();
}

// The two counters are chosen at compile time, so one body serves the three rate methods of
// CacheStats. With 30 hits and 10 misses the result is 30 / 40 = 0.75; with no lookups at all it
// is 0.0, not a division by zero.
template <auto Hits, auto Misses>
PyObject* rate_method(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    const CacheStats& s = record_of<CacheStats>(self);
    return PyFloat_FromDouble(hit_rate(s.*Hits, s.*Misses));
  });
}

// Reads the stored flag as the producer set it; it is not worked out from the errors list.
PyObject* check_is_valid(PyObject* self, PyObject*) { return PyBool_FromLong(record_of<CheckResult>(self).valid); }
// Independent of validity: a valid result may still carry warnings.
PyObject* check_has_warnings(PyObject* self, PyObject*) {
  return PyBool_FromLong(!record_of<CheckResult>(self).warnings.empty());
}
// Takes the size straight from the vector, which spares the caller the list of strings that
// reading `errors` would build.
PyObject* check_error_count(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(record_of<CheckResult>(self).errors.size());
}
PyObject* check_warning_count(PyObject* self, PyObject*) {
  return PyLong_FromSize_t(record_of<CheckResult>(self).warnings.size());
}
// Gives the object the truth value of its valid flag. Without this slot Python would treat every
// CheckResult as true, even a failed one. The slot's -1 (error) result is not used.
int check_bool(PyObject* self) { return record_of<CheckResult>(self).valid ? 1 : 0; }

// Computed on each call from three stored figures: 100 snapshot nodes, 5 created and 2 deleted
// give 103.
PyObject* db_node_count(PyObject* self, PyObject*) {
  return PyLong_FromLongLong(record_of<DbStats>(self).node_count());
}
// The conversion has to be a signed one, because the sum can drop below zero: 10 snapshot edges, 0
// added and 12 deleted give -2.
PyObject* db_edge_count(PyObject* self, PyObject*) {
  return PyLong_FromLongLong(record_of<DbStats>(self).edge_count());
}

// Written by hand because the field is an optional record rather than a plain value: an empty one
// becomes None, a present one is copied into a MvccStats object of its own. That object therefore
// stays usable after the DbStats it came from is gone.
PyObject* db_mvcc_stats(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& m = record_of<DbStats>(self).mvcc_stats;
    if (!m) Py_RETURN_NONE;
    return MvccStats::create_object(*m);
  });
}

using M = MvccStats;
// The all-null row ends the table; CPython reads rows until it meets a null name, so new entries
// go above it. The array is not const because a slot stores it as a plain void*.
PyGetSetDef kMvccGetSet[] = {
    {"active_transactions", get_field<M, &M::active_transactions>, nullptr, nullptr, nullptr},
    {"min_active_ts", get_field<M, &M::min_active_ts>, nullptr, nullptr, nullptr},
    {"versions_pruned", get_field<M, &M::versions_pruned>, nullptr, nullptr, nullptr},
    {"gc_runs", get_field<M, &M::gc_runs>, nullptr, nullptr, nullptr},
    {"last_gc_time", get_field<M, &M::last_gc_time>, nullptr, nullptr, nullptr},
    {"committed_writes_size", get_field<M, &M::committed_writes_size>, nullptr, nullptr, nullptr},
    {"committed_writes_pruned", get_field<M, &M::committed_writes_pruned>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

using C = CacheStats;
PyGetSetDef kCacheGetSet[] = {
    {"property_cache_hits", get_field<C, &C::property_cache_hits>, nullptr, nullptr, nullptr},
    {"property_cache_misses", get_field<C, &C::property_cache_misses>, nullptr, nullptr, nullptr},
    {"property_cache_size", get_field<C, &C::property_cache_size>, nullptr, nullptr, nullptr},
    {"traversal_cache_hits", get_field<C, &C::traversal_cache_hits>, nullptr, nullptr, nullptr},
    {"traversal_cache_misses", get_field<C, &C::traversal_cache_misses>, nullptr, nullptr, nullptr},
    {"traversal_cache_size", get_field<C, &C::traversal_cache_size>, nullptr, nullptr, nullptr},
    {"query_cache_hits", get_field<C, &C::query_cache_hits>, nullptr, nullptr, nullptr},
    {"query_cache_misses", get_field<C, &C::query_cache_misses>, nullptr, nullptr, nullptr},
    {"query_cache_size", get_field<C, &C::query_cache_size>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The part of each text before "--" is the signature CPython shows as __text_signature__; the rest
// becomes __doc__. Keep the name there equal to the method's name and the separator exact, or the
// signature ends up in the doc text.
PyMethodDef kCacheMethods[] = {
    {"property_hit_rate", rate_method<&C::property_cache_hits, &C::property_cache_misses>, METH_NOARGS,
     "property_hit_rate($self)\n--\n\nGet property cache hit rate"},
    {"traversal_hit_rate", rate_method<&C::traversal_cache_hits, &C::traversal_cache_misses>, METH_NOARGS,
     "traversal_hit_rate($self)\n--\n\nGet traversal cache hit rate"},
    {"query_hit_rate", rate_method<&C::query_cache_hits, &C::query_cache_misses>, METH_NOARGS,
     "query_hit_rate($self)\n--\n\nGet query cache hit rate"},
    {nullptr, nullptr, 0, nullptr},
};

// Reading errors or warnings converts the whole vector again, so a caller who changes the returned
// value leaves the record as it was.
PyGetSetDef kCheckGetSet[] = {
    {"valid", get_field<CheckResult, &CheckResult::valid>, nullptr, nullptr, nullptr},
    {"errors", get_field<CheckResult, &CheckResult::errors>, nullptr, nullptr, nullptr},
    {"warnings", get_field<CheckResult, &CheckResult::warnings>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kCheckMethods[] = {
    {"is_valid", check_is_valid, METH_NOARGS, "is_valid($self)\n--\n\nCheck if the database is valid (no errors)"},
    {"has_warnings", check_has_warnings, METH_NOARGS, "has_warnings($self)\n--\n\nCheck if there are any warnings"},
    {"error_count", check_error_count, METH_NOARGS, "error_count($self)\n--\n\nGet error count"},
    {"warning_count", check_warning_count, METH_NOARGS, "warning_count($self)\n--\n\nGet warning count"},
    {nullptr, nullptr, 0, nullptr},
};

using D = DbStats;
// Holds the raw figures; the combined totals are the methods node_count() and edge_count().
// mvcc_stats is the one row that does not use get_field.
PyGetSetDef kDbGetSet[] = {
    {"snapshot_gen", get_field<D, &D::snapshot_gen>, nullptr, nullptr, nullptr},
    {"snapshot_nodes", get_field<D, &D::snapshot_nodes>, nullptr, nullptr, nullptr},
    {"snapshot_edges", get_field<D, &D::snapshot_edges>, nullptr, nullptr, nullptr},
    {"snapshot_max_node_id", get_field<D, &D::snapshot_max_node_id>, nullptr, nullptr, nullptr},
    {"delta_nodes_created", get_field<D, &D::delta_nodes_created>, nullptr, nullptr, nullptr},
    {"delta_nodes_deleted", get_field<D, &D::delta_nodes_deleted>, nullptr, nullptr, nullptr},
    {"delta_edges_added", get_field<D, &D::delta_edges_added>, nullptr, nullptr, nullptr},
    {"delta_edges_deleted", get_field<D, &D::delta_edges_deleted>, nullptr, nullptr, nullptr},
    {"wal_segment", get_field<D, &D::wal_segment>, nullptr, nullptr, nullptr},
    {"wal_bytes", get_field<D, &D::wal_bytes>, nullptr, nullptr, nullptr},
    {"recommend_compact", get_field<D, &D::recommend_compact>, nullptr, nullptr, nullptr},
    {"mvcc_stats", db_mvcc_stats, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef kDbMethods[] = {
    {"node_count", db_node_count, METH_NOARGS,
     "node_count($self)\n--\n\nGet the current node count (snapshot + delta)"},
    {"edge_count", db_edge_count, METH_NOARGS,
     "edge_count($self)\n--\n\nGet the current edge count (snapshot + delta)"},
    {nullptr, nullptr, 0, nullptr},
};

// The size of the whole box, not of the record alone, since the record lives inside the Python
// object's own allocation. The cast matches the int that CPython uses for a type's basic size.
template <typename R>
constexpr int box_size() {
  return static_cast<int>(sizeof(py::Box<R>));
}

// box_dealloc and repr_slot must name the same record type as box_size in the class's declaration,
// since all of them interpret the same memory. Unlike the getter and method tables, slot tables
// here have no closing null row.
const PyType_Slot kMvccSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<M>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<M, repr_of<M>>)},
    {Py_tp_getset, kMvccGetSet},
};

const PyType_Slot kCacheSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<C>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<C, repr_of<C>>)},
    {Py_tp_getset, kCacheGetSet},
    {Py_tp_methods, kCacheMethods},
};

const PyType_Slot kCheckSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<CheckResult>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<CheckResult, repr_of<CheckResult>>)},
    {Py_nb_bool, reinterpret_cast<void*>(&check_bool)},
    {Py_tp_getset, kCheckGetSet},
    {Py_tp_methods, kCheckMethods},
};

const PyType_Slot kDbSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<D>)},
    {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<D, repr_of<D>>)},
    {Py_tp_getset, kDbGetSet},
    {Py_tp_methods, kDbMethods},
};

// The null second argument is the constructor's text signature, absent because these classes have
// no Py_tp_new slot.
const py::ClassDecl kMvccSpec{"MvccStats", nullptr, "MVCC stats (from stats())", box_size<M>(), kMvccSlots};
const py::ClassDecl kCacheSpec{"CacheStats", nullptr, "Cache statistics", box_size<C>(), kCacheSlots};
const py::ClassDecl kCheckSpec{"CheckResult", nullptr, "Database integrity check result", box_size<CheckResult>(),
                               kCheckSlots};
const py::ClassDecl kDbSpec{"DbStats", nullptr, "Database statistics", box_size<D>(), kDbSlots};

}  // namespace

// The static cell keeps one type object per class, so all instances share it and isinstance checks
// agree.
PyTypeObject* mvcc_stats_type() {
  static py::TypeCell cell;
  return cell.get(kMvccSpec);
}
PyTypeObject* cache_stats_type() {
  static py::TypeCell cell;
  return cell.get(kCacheSpec);
}
PyTypeObject* check_result_type() {
  static py::TypeCell cell;
  return cell.get(kCheckSpec);
}
PyTypeObject* db_stats_type() {
  static py::TypeCell cell;
  return cell.get(kDbSpec);
}

PyObject* MvccStats::create_object(MvccStats r) { return py::make_instance(mvcc_stats_type(), r); }
PyObject* CacheStats::create_object(CacheStats r) { return py::make_instance(cache_stats_type(), r); }
// Moved, unlike the other three, because this record owns vectors of strings that would otherwise
// be copied once more.
PyObject* CheckResult::create_object(CheckResult r) { return py::make_instance(check_result_type(), std::move(r)); }
PyObject* DbStats::create_object(DbStats r) { return py::make_instance(db_stats_type(), r); }

}  // namespace zentoq::bindings
