// The metrics module functions. The frame of each: bind `db` (the only parameter),
// borrow it, take the handle's read lock (poisoned lock, closed handle refused), build
// the snapshot or document in the engine, release the lock, then make the Python value.
#include "bindings/database_metrics.h"

#include <string>
#include <vector>

#include "bindings/database.h"
#include "bindings/py/args.h"
#include "bindings/types/health.h"
#include "bindings/types/metrics.h"
#include "core/single_file/single_file_db.h"
#include "metrics/health.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_proto.h"
#include "metrics/prometheus.h"
#include "metrics/snapshot.h"

namespace zentoq::bindings {
namespace {

constexpr const char* kDbNames[] = {"db"};

// Runs `op` on the engine of the `db` argument; `convert` makes the Python value once
// the handle lock is released.
template <typename Op, typename Convert>
PyObject* with_db(const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Op&& op,
                  Convert&& convert) {
  return py::guard([&]() -> PyObject* {
    const py::Signature sig{callable, kDbNames, 1};
    PyObject* db_obj = nullptr;
    if (!py::parse_args(sig, args, nargs, kwnames, db_obj)) return nullptr;
    DatabaseBorrow db = extract_database_arg(db_obj, "db");
    if (!db.ok()) return nullptr;
    auto r = with_engine(db, HandleAccess::Read, [&](SingleFileDb& engine) { return op(engine); });
    if (!r) return nullptr;
    return convert(std::move(*r));
  });
}

PyObject* text_to_python(std::string text) { return py::to_python(text); }

PyObject* collect_metrics(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_db(
      "collect_metrics()", args, nargs, kwnames, [](SingleFileDb& db) { return metrics::collect_database_metrics(db); },
      database_metrics_to_python);
}

PyObject* collect_prometheus(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_db(
      "collect_replication_metrics_prometheus()", args, nargs, kwnames,
      [](SingleFileDb& db) { return metrics::collect_replication_metrics_prometheus(db); }, text_to_python);
}

PyObject* collect_otel_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_db(
      "collect_replication_metrics_otel_json()", args, nargs, kwnames,
      [](SingleFileDb& db) { return metrics::render_replication_metrics_otlp_json(db); }, text_to_python);
}

PyObject* collect_otel_protobuf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_db(
      "collect_replication_metrics_otel_protobuf()", args, nargs, kwnames,
      [](SingleFileDb& db) { return metrics::collect_replication_metrics_protobuf(db); },
      [](const std::vector<uint8_t>& bytes) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<Py_ssize_t>(bytes.size()));
      });
}

PyObject* health_check(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_db(
      "health_check()", args, nargs, kwnames, [](SingleFileDb& db) { return metrics::run_health_checks(db); },
      health_check_result_to_python);
}

}  // namespace

PyMethodDef collect_metrics_def() {
  return {"collect_metrics", py::fastcall(&collect_metrics), py::kFastcall, "collect_metrics(db)\n--\n\n"};
}
PyMethodDef collect_replication_metrics_prometheus_def() {
  return {"collect_replication_metrics_prometheus", py::fastcall(&collect_prometheus), py::kFastcall,
          "collect_replication_metrics_prometheus(db)\n--\n\n"};
}
PyMethodDef collect_replication_metrics_otel_json_def() {
  return {"collect_replication_metrics_otel_json", py::fastcall(&collect_otel_json), py::kFastcall,
          "collect_replication_metrics_otel_json(db)\n--\n\n"};
}
PyMethodDef collect_replication_metrics_otel_protobuf_def() {
  return {"collect_replication_metrics_otel_protobuf", py::fastcall(&collect_otel_protobuf), py::kFastcall,
          "collect_replication_metrics_otel_protobuf(db)\n--\n\n"};
}
PyMethodDef health_check_def() {
  return {"health_check", py::fastcall(&health_check), py::kFastcall, "health_check(db)\n--\n\n"};
}

}  // namespace zentoq::bindings
