// The metrics module functions: collect_metrics, the three replication metric documents
// (Prometheus text, OTLP JSON, OTLP protobuf) and health_check. Each takes one `db`
// argument, borrows it, and runs its engine work under the handle's read lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace zentoq::bindings {

// The entries of the module's function table, in their registration places.
PyMethodDef collect_metrics_def();
PyMethodDef collect_replication_metrics_prometheus_def();
PyMethodDef collect_replication_metrics_otel_json_def();
PyMethodDef collect_replication_metrics_otel_protobuf_def();
PyMethodDef health_check_def();

}  // namespace zentoq::bindings
