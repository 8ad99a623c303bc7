#include "bindings/types/stats.h"

#include "bindings/py/class_builder.h"
#include "bindings/types/value_class.h"

namespace zentoq::bindings {
namespace {

using detail::get_field;
using detail::record_of;
using detail::repr_slot;
using py::guard;

template <typename R>
std::string repr_of(const R& r) {
  return r.repr();
}

int check_bool(PyObject* self) { return record_of<CheckResult>(self).valid ? 1 : 0; }

PyObject* db_mvcc_stats(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const auto& m = record_of<DbStats>(self).mvcc_stats;
    if (!m) Py_RETURN_NONE;
    return MvccStats::create_object(*m);
  });
}

using M = MvccStats;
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

template <auto Hits, auto Misses>
double rate(const C& s) {
  return hit_rate(s.*Hits, s.*Misses);
}
constexpr char kCacheStatsName[] = "CacheStats";
using CacheFrame = detail::RecordFrame<kCacheStatsName, C>;
constexpr py::Method kPropertyHitRate{.name = "property_hit_rate",
                                      .doc = "Get property cache hit rate",
                                      .call = rate<&C::property_cache_hits, &C::property_cache_misses>};
constexpr py::Method kTraversalHitRate{.name = "traversal_hit_rate",
                                       .doc = "Get traversal cache hit rate",
                                       .call = rate<&C::traversal_cache_hits, &C::traversal_cache_misses>};
constexpr py::Method kQueryHitRate{.name = "query_hit_rate",
                                   .doc = "Get query cache hit rate",
                                   .call = rate<&C::query_cache_hits, &C::query_cache_misses>};

PyMethodDef kCacheMethods[] = {
    py::def<CacheFrame, kPropertyHitRate>(),
    py::def<CacheFrame, kTraversalHitRate>(),
    py::def<CacheFrame, kQueryHitRate>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kCheckGetSet[] = {
    {"valid", get_field<CheckResult, &CheckResult::valid>, nullptr, nullptr, nullptr},
    {"errors", get_field<CheckResult, &CheckResult::errors>, nullptr, nullptr, nullptr},
    {"warnings", get_field<CheckResult, &CheckResult::warnings>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr char kCheckResultName[] = "CheckResult";
using CheckFrame = detail::RecordFrame<kCheckResultName, CheckResult>;
constexpr py::Method kIsValid{.name = "is_valid",
                              .doc = "Check if the database is valid (no errors)",
                              .call = [](const CheckResult& r) { return r.valid; }};
constexpr py::Method kHasWarnings{.name = "has_warnings",
                                  .doc = "Check if there are any warnings",
                                  .call = [](const CheckResult& r) { return !r.warnings.empty(); }};
constexpr py::Method kErrorCount{.name = "error_count", .doc = "Get error count", .call = [](const CheckResult& r) {
                                   return uint64_t{r.errors.size()};
                                 }};
constexpr py::Method kWarningCount{.name = "warning_count",
                                   .doc = "Get warning count",
                                   .call = [](const CheckResult& r) { return uint64_t{r.warnings.size()}; }};

PyMethodDef kCheckMethods[] = {
    py::def<CheckFrame, kIsValid>(),      py::def<CheckFrame, kHasWarnings>(), py::def<CheckFrame, kErrorCount>(),
    py::def<CheckFrame, kWarningCount>(), {nullptr, nullptr, 0, nullptr},
};

using D = DbStats;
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

constexpr char kDbStatsName[] = "DbStats";
using DbStatsFrame = detail::RecordFrame<kDbStatsName, D>;
constexpr py::Method kNodeCount{.name = "node_count",
                                .doc = "Get the current node count (snapshot + delta)",
                                .call = [](const D& d) { return int64_t{d.node_count()}; }};
constexpr py::Method kEdgeCount{.name = "edge_count",
                                .doc = "Get the current edge count (snapshot + delta)",
                                .call = [](const D& d) { return int64_t{d.edge_count()}; }};

PyMethodDef kDbMethods[] = {
    py::def<DbStatsFrame, kNodeCount>(),
    py::def<DbStatsFrame, kEdgeCount>(),
    {nullptr, nullptr, 0, nullptr},
};

template <typename R>
constexpr int box_size() {
  return static_cast<int>(sizeof(py::Box<R>));
}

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

const py::ClassDecl kMvccSpec{"MvccStats", nullptr, "MVCC stats (from stats())", box_size<M>(), kMvccSlots};
const py::ClassDecl kCacheSpec{"CacheStats", nullptr, "Cache statistics", box_size<C>(), kCacheSlots};
const py::ClassDecl kCheckSpec{"CheckResult", nullptr, "Database integrity check result", box_size<CheckResult>(),
                               kCheckSlots};
const py::ClassDecl kDbSpec{"DbStats", nullptr, "Database statistics", box_size<D>(), kDbSlots};

}  // namespace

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
PyObject* CheckResult::create_object(CheckResult r) { return py::make_instance(check_result_type(), std::move(r)); }
PyObject* DbStats::create_object(DbStats r) { return py::make_instance(db_stats_type(), r); }

}  // namespace zentoq::bindings
