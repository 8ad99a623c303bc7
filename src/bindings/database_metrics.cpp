// The metrics module functions: each takes one `db` argument, borrows it, builds the
// snapshot or document in the engine under the handle's read lock (poisoned lock,
// closed handle refused), and makes the Python value once the lock is released.
#include "bindings/database_metrics.h"

#include <string>
#include <vector>

#include "bindings/database.h"
#include "bindings/database_method.h"
#include "bindings/types/health.h"
#include "bindings/types/metrics.h"
#include "core/single_file/engine.h"
#include "metrics/health.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_proto.h"
#include "metrics/prometheus.h"
#include "metrics/snapshot.h"

namespace zentoq::bindings {
namespace {

// The length is passed explicitly because protobuf data may contain zero bytes, which would cut a
// C string short. The bytes are copied, so the vector may die right after; an empty vector gives
// an empty bytes object.
PyObject* bytes_to_python(const std::vector<uint8_t>& bytes) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
}

// The body starts with the engine, so DbFunctionFrame itself puts the borrowed database in front
// of the converted arguments; that is why params names db while the lambda has no such parameter.
// The converter runs after the unlock, so the snapshot must own its data and not point into the
// engine.
constexpr py::Method kCollectMetrics{
    .name = "collect_metrics",
    .params = "db",
    .call = [](Engine& db) { return metrics::collect_database_metrics(db); },
    .out = database_metrics_to_python,
};
// With no out converter the document goes through the default py::to_python.
constexpr py::Method kCollectPrometheus{
    .name = "collect_replication_metrics_prometheus",
    .params = "db",
    .call = [](Engine& db) { return metrics::collect_replication_metrics_prometheus(db); },
};
constexpr py::Method kCollectOtelJson{
    .name = "collect_replication_metrics_otel_json",
    .params = "db",
    .call = [](Engine& db) { return metrics::render_replication_metrics_otlp_json(db); },
};
// Needs its own converter because the encoded message is binary and must reach Python as bytes,
// not as text.
constexpr py::Method kCollectOtelProtobuf{
    .name = "collect_replication_metrics_otel_protobuf",
    .params = "db",
    .call = [](Engine& db) { return metrics::collect_replication_metrics_protobuf(db); },
    .out = bytes_to_python,
};
constexpr py::Method kHealthCheck{
    .name = "health_check",
    .params = "db",
    .call = [](Engine& db) { return metrics::run_health_checks(db); },
    .out = health_check_result_to_python,
};

}  // namespace

// These entries must use db_function_def, not db_def: the handle arrives as the first argument,
// whereas db_def would take the module object passed as self for a Database.
PyMethodDef collect_metrics_def() { return db_function_def<kCollectMetrics>(); }
PyMethodDef collect_replication_metrics_prometheus_def() { return db_function_def<kCollectPrometheus>(); }
PyMethodDef collect_replication_metrics_otel_json_def() { return db_function_def<kCollectOtelJson>(); }
PyMethodDef collect_replication_metrics_otel_protobuf_def() { return db_function_def<kCollectOtelProtobuf>(); }
PyMethodDef health_check_def() { return db_function_def<kHealthCheck>(); }

}  // namespace zentoq::bindings
