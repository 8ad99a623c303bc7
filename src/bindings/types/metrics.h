// The metrics classes around the records of metrics/snapshot.h: DatabaseMetrics at the
// top, with DataMetrics, CacheMetrics (three CacheLayerMetrics), MvccMetrics,
// ReplicationMetrics (PrimaryReplicationMetrics, ReplicaReplicationMetrics) and
// MemoryMetrics. None can be constructed from Python and none has a setter; every
// property read builds a new Python object, a nested record a new object holding a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "metrics/snapshot.h"

namespace zentoq::bindings {

// The type objects (borrowed), built on first call; nullptr with an exception set.
PyTypeObject* cache_layer_metrics_type();
PyTypeObject* cache_metrics_type();
PyTypeObject* data_metrics_type();
PyTypeObject* mvcc_metrics_type();
PyTypeObject* primary_replication_metrics_type();
PyTypeObject* replica_replication_metrics_type();
PyTypeObject* replication_metrics_type();
PyTypeObject* memory_metrics_type();
PyTypeObject* database_metrics_type();

// A new DatabaseMetrics object owning the record; nullptr with an exception set.
PyObject* database_metrics_to_python(metrics::DatabaseMetrics record);

}  // namespace zentoq::bindings
