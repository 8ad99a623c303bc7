// The `_zentoq` extension module: initialisation and class registration.
//
// A single-phase module without per-module state (m_size 0): the module built by the
// first successful initialisation is kept for the process, so importing again, even
// after removal from sys.modules, yields the same object. The type objects it holds
// are per process, which is why the module refuses to initialise in any interpreter
// but the first. That interpreter ends with Py_FinalizeEx (its module dict is cleared),
// so an embedding program that initialises Python again is refused too: the kept module
// and its types belong to the interpreter that is gone.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "bindings/database.h"
#include "bindings/database_metrics.h"
#include "bindings/database_open.h"
#include "bindings/database_replication.h"
#include "bindings/database_vectors.h"
#include "bindings/ivf_index.h"
#include "bindings/ivf_pq_index.h"
#include "bindings/metrics_push_functions.h"
#include "bindings/open_options.h"
#include "bindings/profiles.h"
#include "bindings/py/args.h"
#include "bindings/py/class_builder.h"
#include "bindings/py/errors.h"
#include "bindings/py/method.h"
#include "bindings/py/ref.h"
#include "bindings/py/version.h"
#include "bindings/types/backup.h"
#include "bindings/types/health.h"
#include "bindings/types/metrics.h"
#include "bindings/types/options.h"
#include "bindings/types/pages.h"
#include "bindings/types/path_result.h"
#include "bindings/types/prop_value.h"
#include "bindings/types/records.h"
#include "bindings/types/stats.h"
#include "bindings/types/vector_options.h"

namespace zentoq::bindings {
namespace {

struct ClassEntry {
  const char* name;
  PyTypeObject* (*type)();
};

// Registration order is part of the module's interface (it is the order of __all__).
const ClassEntry kClasses[] = {
    {"Database", database_type},
    {"OpenOptions", open_options_type},
    {"RuntimeProfile", runtime_profile_type},
    {"SyncMode", sync_mode_type},
    {"SnapshotParseMode", snapshot_parse_mode_type},
    {"CompressionOptions", compression_options_type},
    {"SingleFileOptimizeOptions", single_file_optimize_options_type},
    {"VacuumOptions", vacuum_options_type},
    {"ExportOptions", export_options_type},
    {"ImportOptions", import_options_type},
    {"StreamOptions", stream_options_type},
    {"PaginationOptions", pagination_options_type},
    {"BackupOptions", backup_options_type},
    {"RestoreOptions", restore_options_type},
    {"OfflineBackupOptions", offline_backup_options_type},
    {"DbStats", db_stats_type},
    {"CheckResult", check_result_type},
    {"CacheStats", cache_stats_type},
    {"CacheLayerMetrics", cache_layer_metrics_type},
    {"CacheMetrics", cache_metrics_type},
    {"DataMetrics", data_metrics_type},
    {"MvccMetrics", mvcc_metrics_type},
    {"PrimaryReplicationMetrics", primary_replication_metrics_type},
    {"ReplicaReplicationMetrics", replica_replication_metrics_type},
    {"ReplicationMetrics", replication_metrics_type},
    {"MvccStats", mvcc_stats_type},
    {"MemoryMetrics", memory_metrics_type},
    {"DatabaseMetrics", database_metrics_type},
    {"HealthCheckEntry", health_check_entry_type},
    {"HealthCheckResult", health_check_result_type},
    {"PropValue", prop_value_type},
    {"Edge", edge_type},
    {"FullEdge", full_edge_type},
    {"NodeProp", node_prop_type},
    {"NodeWithProps", node_with_props_type},
    {"EdgeWithProps", edge_with_props_type},
    {"NodePage", node_page_type},
    {"EdgePage", edge_page_type},
    {"ExportResult", export_result_type},
    {"ImportResult", import_result_type},
    {"BackupResult", backup_result_type},
    {"TraversalResult", traversal_result_type},
    {"PathResult", path_result_type},
    {"PathEdge", path_edge_type},
    // The vector index classes come last (IvfPqIndex joins right after IvfIndex).
    {"IvfIndex", ivf_index_type},
    {"IvfPqIndex", ivf_pq_index_type},
    {"IvfConfig", ivf_config_type},
    {"PqConfig", pq_config_type},
    {"SearchOptions", search_options_type},
    {"SearchResult", search_result_type},
    {"IvfStats", ivf_stats_type},
};

constexpr py::Method kVersion{
    .name = "version",
    .doc = "Get Zentoq version",
    .call = [](PyObject*) { return PyUnicode_FromString(kZentoqVersion); },
};

PyMethodDef kFunctions[] = {
    open_database_def(),
    recommended_safe_profile_def(),
    recommended_balanced_profile_def(),
    recommended_reopen_heavy_profile_def(),
    collect_metrics_def(),
    collect_replication_metrics_prometheus_def(),
    collect_replication_metrics_otel_json_def(),
    collect_replication_metrics_otel_protobuf_def(),
    collect_replication_snapshot_def(),
    collect_replication_log_def(),
    // The push functions come after the metrics collectors, before health_check.
    push_otel_json_def(),
    push_otel_protobuf_def(),
    push_otel_grpc_def(),
    health_check_def(),
    create_backup_def(),
    restore_backup_def(),
    backup_info_def(),
    create_offline_backup_def(),
    py::def<py::ModuleFrame, kVersion>(),
    brute_force_search_def(),
};

bool init_module(PyObject* module) {
  for (const ClassEntry& c : kClasses) {
    PyTypeObject* type = c.type();
    if (!type) return false;
    if (!py::add_to_module(module, c.name, Py_NewRef(reinterpret_cast<PyObject*>(type)))) {
      return false;
    }
  }
  py::Ref module_name = py::Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  for (PyMethodDef& f : kFunctions) {
    PyObject* fn = PyCFunction_NewEx(&f, module, module_name.get());
    if (!py::add_to_module(module, f.ml_name, fn)) return false;
  }
  return true;
}

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT, "_zentoq", "Zentoq Python module", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// -1 until the first initialisation, then the id of the interpreter that ran it.
std::atomic<int64_t> g_first_interpreter{-1};
// The module of the first successful initialisation, for the life of the process.
PyObject* g_module = nullptr;
// Set by Py_FinalizeEx (through Py_AtExit) once the interpreter of g_module has ended.
std::atomic<bool> g_interpreter_ended{false};

void note_interpreter_ended() { g_interpreter_ended.store(true); }

PyObject* initialise() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  if (g_interpreter_ended.load()) {
    PyErr_SetString(PyExc_ImportError,
                    "_zentoq cannot be imported again once the interpreter that first initialised it "
                    "has been finalized");
    return nullptr;
  }
  int64_t expected = -1;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_zentoq does not support sub-interpreters: it can only be imported in the "
                    "interpreter that first initialised it");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);
  py::Ref module = py::Ref::steal(PyModule_Create(&kModuleDef));
  if (!module || !init_module(module.get())) return nullptr;
  // Registered once: no later initialisation reaches this line. When all the slots
  // are taken, a second Py_Initialize goes unnoticed, as it did before.
  (void)Py_AtExit(&note_interpreter_ended);
  g_module = Py_NewRef(module.get());
  return module.release();
}

}  // namespace
}  // namespace zentoq::bindings

PyMODINIT_FUNC PyInit__zentoq(void) {
  return zentoq::py::guard([] { return zentoq::bindings::initialise(); });
}
