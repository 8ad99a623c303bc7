/*
 * Wraps the metrics records as Python classes through templates, so that a class needs little more
 * than its getter table and one call of type_of. Plain fields are read by get_field, nested
 * records by get_nested, which calls the type function of the nested class and wraps a copy.
 * type_of keeps one type cell for each record type and builds slots and declaration only while
 * that cell is empty. Data enters through database_metrics_to_python, which moves a whole snapshot
 * into the top object; the other objects are made from it as properties are read.
 */
#include "bindings/types/metrics.h"

#include <optional>
#include <type_traits>

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"
#include "metrics/repr.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

// Tells get_nested at compile time whether a member may be absent. It matches only the bare type,
// so a const or reference type has to be stripped first.
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Gives each record type a function of its own, whose address slots_of can pass to repr_slot as a
// template argument.
template <typename R>
std::string repr_of(const R& r) {
  return metrics::repr(r);
}

// Getter of a nested record: a new object of `Type` holding a copy, or None for an
// absent optional record.
template <typename R, auto Member, PyTypeObject* (*Type)()>
PyObject* get_nested(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    // Bound by reference, so the record is copied only once, on its way into the new instance.
    const auto& v = record_of<R>(self).*Member;
    // decltype(v) is a const reference, which is_optional would not match, hence remove_cvref_t.
    // The branch has to be `if constexpr` because testing and dereferencing `v` need not compile
    // for a plain record.
    if constexpr (is_optional<std::remove_cvref_t<decltype(v)>>::value) {
      if (!v) Py_RETURN_NONE;
      return py::make_instance(Type(), *v);
    } else {
      return py::make_instance(Type(), v);
    }
  });
}

template <typename R>
constexpr int box_size() {
  return static_cast<int>(sizeof(py::Box<R>));
}

// CPython reads a getter table up to the row with a null name, so each table built from prop rows
// must end with this one.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

// A null setter makes Python raise AttributeError on assignment, and a null closure is why the
// getters ignore their second parameter. The row keeps the `name` pointer and not a copy, so pass
// string literals. This function is not constexpr, so the tables may be filled during static
// initialisation; do not ask for a type from another file's static initialiser.
template <typename R>
PyGetSetDef prop(const char* name, getter g) {
  return PyGetSetDef{name, g, nullptr, nullptr, nullptr};
}

using CL = metrics::CacheLayerMetrics;
PyGetSetDef kCacheLayerGetSet[] = {
    prop<CL>("hits", get_field<CL, &CL::hits>),
    prop<CL>("misses", get_field<CL, &CL::misses>),
    prop<CL>("hit_rate", get_field<CL, &CL::hit_rate>),
    prop<CL>("size", get_field<CL, &CL::size>),
    prop<CL>("max_size", get_field<CL, &CL::max_size>),
    prop<CL>("utilization_percent", get_field<CL, &CL::utilization_percent>),
    kEnd,
};

using C = metrics::CacheMetrics;
// One Python type serves all three layers, so a layer object does not tell which layer it was read
// from.
PyGetSetDef kCacheGetSet[] = {
    prop<C>("enabled", get_field<C, &C::enabled>),
    prop<C>("property_cache", get_nested<C, &C::property_cache, cache_layer_metrics_type>),
    prop<C>("traversal_cache", get_nested<C, &C::traversal_cache, cache_layer_metrics_type>),
    prop<C>("query_cache", get_nested<C, &C::query_cache, cache_layer_metrics_type>),
    kEnd,
};

using D = metrics::DataMetrics;
PyGetSetDef kDataGetSet[] = {
    prop<D>("node_count", get_field<D, &D::node_count>),
    prop<D>("edge_count", get_field<D, &D::edge_count>),
    prop<D>("delta_nodes_created", get_field<D, &D::delta_nodes_created>),
    prop<D>("delta_nodes_deleted", get_field<D, &D::delta_nodes_deleted>),
    prop<D>("delta_edges_added", get_field<D, &D::delta_edges_added>),
    prop<D>("delta_edges_deleted", get_field<D, &D::delta_edges_deleted>),
    prop<D>("snapshot_generation", get_field<D, &D::snapshot_generation>),
    prop<D>("max_node_id", get_field<D, &D::max_node_id>),
    prop<D>("schema_labels", get_field<D, &D::schema_labels>),
    prop<D>("schema_etypes", get_field<D, &D::schema_etypes>),
    prop<D>("schema_prop_keys", get_field<D, &D::schema_prop_keys>),
    kEnd,
};

using M = metrics::MvccMetrics;
PyGetSetDef kMvccGetSet[] = {
    prop<M>("enabled", get_field<M, &M::enabled>),
    prop<M>("active_transactions", get_field<M, &M::active_transactions>),
    prop<M>("versions_pruned", get_field<M, &M::versions_pruned>),
    prop<M>("gc_runs", get_field<M, &M::gc_runs>),
    prop<M>("min_active_timestamp", get_field<M, &M::min_active_timestamp>),
    prop<M>("committed_writes_size", get_field<M, &M::committed_writes_size>),
    prop<M>("committed_writes_pruned", get_field<M, &M::committed_writes_pruned>),
    kEnd,
};

using P = metrics::PrimaryReplicationMetrics;
PyGetSetDef kPrimaryGetSet[] = {
    prop<P>("epoch", get_field<P, &P::epoch>),
    prop<P>("head_log_index", get_field<P, &P::head_log_index>),
    prop<P>("retained_floor", get_field<P, &P::retained_floor>),
    prop<P>("replica_count", get_field<P, &P::replica_count>),
    prop<P>("stale_epoch_replica_count", get_field<P, &P::stale_epoch_replica_count>),
    prop<P>("max_replica_lag", get_field<P, &P::max_replica_lag>),
    prop<P>("min_replica_applied_log_index", get_field<P, &P::min_replica_applied_log_index>),
    prop<P>("sidecar_path", get_field<P, &P::sidecar_path>),
    prop<P>("last_token", get_field<P, &P::last_token>),
    prop<P>("append_attempts", get_field<P, &P::append_attempts>),
    prop<P>("append_failures", get_field<P, &P::append_failures>),
    prop<P>("append_successes", get_field<P, &P::append_successes>),
    kEnd,
};

using RR = metrics::ReplicaReplicationMetrics;
PyGetSetDef kReplicaGetSet[] = {
    prop<RR>("applied_epoch", get_field<RR, &RR::applied_epoch>),
    prop<RR>("applied_log_index", get_field<RR, &RR::applied_log_index>),
    prop<RR>("needs_reseed", get_field<RR, &RR::needs_reseed>),
    prop<RR>("last_error", get_field<RR, &RR::last_error>),
    kEnd,
};

using R = metrics::ReplicationMetrics;
// `role` and the two nested records are read independently of each other. A nested member held as
// an optional reads as None while it is unset.
PyGetSetDef kReplicationGetSet[] = {
    prop<R>("enabled", get_field<R, &R::enabled>),
    prop<R>("role", get_field<R, &R::role>),
    prop<R>("primary", get_nested<R, &R::primary, primary_replication_metrics_type>),
    prop<R>("replica", get_nested<R, &R::replica, replica_replication_metrics_type>),
    kEnd,
};

using Mem = metrics::MemoryMetrics;
PyGetSetDef kMemoryGetSet[] = {
    prop<Mem>("delta_estimate_bytes", get_field<Mem, &Mem::delta_estimate_bytes>),
    prop<Mem>("cache_estimate_bytes", get_field<Mem, &Mem::cache_estimate_bytes>),
    prop<Mem>("snapshot_bytes", get_field<Mem, &Mem::snapshot_bytes>),
    prop<Mem>("total_estimate_bytes", get_field<Mem, &Mem::total_estimate_bytes>),
    kEnd,
};

// Formats the stored total_estimate_bytes alone; the other three byte fields are not added up
// here.
PyObject* memory_human_readable(PyObject* self, PyObject*) {
  return guard([&]() -> PyObject* {
    return py::to_python(metrics::format_bytes_human(record_of<Mem>(self).total_estimate_bytes));
  });
}

PyMethodDef kMemoryMethods[] = {
    {"human_readable", memory_human_readable, METH_NOARGS,
     "human_readable($self)\n--\n\nGet memory in human-readable format"},
    {nullptr, nullptr, 0, nullptr},
};

using DB = metrics::DatabaseMetrics;
// Each step down the tree copies the record below it. Reading `m.cache.property_cache.hits` copies
// the whole cache record, then one layer out of that copy, and then makes the number. Python code
// that reads many fields of one branch does better to keep the branch in a variable.
PyGetSetDef kDatabaseGetSet[] = {
    prop<DB>("path", get_field<DB, &DB::path>),
    prop<DB>("is_single_file", get_field<DB, &DB::is_single_file>),
    prop<DB>("read_only", get_field<DB, &DB::read_only>),
    prop<DB>("data", get_nested<DB, &DB::data, data_metrics_type>),
    prop<DB>("cache", get_nested<DB, &DB::cache, cache_metrics_type>),
    prop<DB>("mvcc", get_nested<DB, &DB::mvcc, mvcc_metrics_type>),
    prop<DB>("replication", get_nested<DB, &DB::replication, replication_metrics_type>),
    prop<DB>("memory", get_nested<DB, &DB::memory, memory_metrics_type>),
    prop<DB>("collected_at", get_field<DB, &DB::collected_at>),
    kEnd,
};

// The slots of a class: dealloc, repr and getters (and methods when given).
template <typename T>
const PyType_Slot* slots_of(PyGetSetDef* getset, PyMethodDef* methods, size_t* n) {
  // One array for each T, filled from the arguments of the first call; later calls return it
  // unchanged whatever they pass. Being static, it outlives the call, as the returned pointer
  // requires. Without methods the fourth row holds a null pointer, and a count of 3 keeps it out
  // of the span.
  static PyType_Slot s[4] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&py::box_dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(&repr_slot<T, repr_of<T>>)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
  };
  *n = methods ? 4 : 3;
  return s;
}

// The cell belongs to T and not to `name`, so a record type can back only one class: a second call
// with the same T and another name or table would return the first type.
template <typename T>
PyTypeObject* type_of(PyGetSetDef* getset, const char* name, const char* doc, PyMethodDef* methods = nullptr) {
  static py::TypeCell cell;
  // The usual way out once the type exists. get_nested comes through here for each nested object
  // it makes, so slots and declaration are not put together again.
  if (PyTypeObject* t = cell.peek()) return t;
  size_t n = 0;
  const PyType_Slot* slots = slots_of<T>(getset, methods, &n);
  // The declaration itself lives only for this call. The getter and method tables it leads to must
  // be static, because a CPython type goes on using them after it is built.
  const py::ClassDecl decl{name, nullptr, doc, box_size<T>(), std::span<const PyType_Slot>(slots, n)};
  return cell.get(decl);
}

}  // namespace

PyTypeObject* cache_layer_metrics_type() {
  return type_of<CL>(kCacheLayerGetSet, "CacheLayerMetrics",
                     "Cache layer metrics (single layer - property, traversal, or query)");
}
PyTypeObject* cache_metrics_type() {
  return type_of<C>(kCacheGetSet, "CacheMetrics", "Cache metrics (all cache layers)");
}
PyTypeObject* data_metrics_type() { return type_of<D>(kDataGetSet, "DataMetrics", "Data metrics (node/edge counts)"); }
PyTypeObject* mvcc_metrics_type() { return type_of<M>(kMvccGetSet, "MvccMetrics", "MVCC metrics"); }
PyTypeObject* primary_replication_metrics_type() {
  return type_of<P>(kPrimaryGetSet, "PrimaryReplicationMetrics", "Primary replication metrics");
}
PyTypeObject* replica_replication_metrics_type() {
  return type_of<RR>(kReplicaGetSet, "ReplicaReplicationMetrics", "Replica replication metrics");
}
PyTypeObject* replication_metrics_type() {
  return type_of<R>(kReplicationGetSet, "ReplicationMetrics", "Replication metrics");
}
// The one class here that passes a method table, so slots_of reports four slots for it and three
// for the others.
PyTypeObject* memory_metrics_type() {
  return type_of<Mem>(kMemoryGetSet, "MemoryMetrics", "Memory metrics", kMemoryMethods);
}
PyTypeObject* database_metrics_type() {
  return type_of<DB>(kDatabaseGetSet, "DatabaseMetrics", "Database metrics (complete snapshot)");
}

// The record is taken by value and moved on, so a caller that moves its snapshot in avoids copying
// the strings and nested records.
PyObject* database_metrics_to_python(metrics::DatabaseMetrics record) {
  return py::make_instance(database_metrics_type(), std::move(record));
}

}  // namespace zentoq::bindings
