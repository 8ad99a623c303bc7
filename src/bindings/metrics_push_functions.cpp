// push_replication_metrics_otel_json / _protobuf (HTTP) and _grpc: 30 parameters, the
// first validation before the handle is locked (its message raised bare), then the
// document rendered and pushed under the handle's read lock, the interpreter lock held
// throughout (waits and retry sleeps included).
#include "bindings/metrics_push_functions.h"

#include <array>
#include <string>
#include <vector>

#include "bindings/database.h"
#include "bindings/py/args.h"
#include "core/single_file/single_file_db.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_proto.h"
#include "metrics_push/config.h"
#include "metrics_push/push.h"

namespace zentoq::bindings {
namespace {

using metrics::PushOptions;

enum class PushKind { Json, Protobuf, Grpc };

constexpr const char* kNames[] = {
    "db",
    "endpoint",
    "timeout_ms",
    "bearer_token",
    "retry_max_attempts",
    "retry_backoff_ms",
    "retry_backoff_max_ms",
    "retry_jitter_ratio",
    "adaptive_retry",
    "adaptive_retry_mode",
    "adaptive_retry_ewma_alpha",
    "circuit_breaker_failure_threshold",
    "circuit_breaker_open_ms",
    "circuit_breaker_half_open_probes",
    "circuit_breaker_state_path",
    "circuit_breaker_state_url",
    "circuit_breaker_state_patch",
    "circuit_breaker_state_patch_batch",
    "circuit_breaker_state_patch_batch_max_keys",
    "circuit_breaker_state_patch_merge",
    "circuit_breaker_state_patch_merge_max_keys",
    "circuit_breaker_state_patch_retry_max_attempts",
    "circuit_breaker_state_cas",
    "circuit_breaker_state_lease_id",
    "circuit_breaker_scope_key",
    "compression_gzip",
    "https_only",
    "ca_cert_pem_path",
    "client_cert_pem_path",
    "client_key_pem_path",
};
static_assert(std::size(kNames) == 30);

#define ZQ_PUSH_SIGNATURE(name)                                                                                 \
  name "(db, endpoint, timeout_ms=5000, bearer_token=None, retry_max_attempts=1, retry_backoff_ms=100, "        \
       "retry_backoff_max_ms=2000, retry_jitter_ratio=0.0, adaptive_retry=False, adaptive_retry_mode=None, "    \
       "adaptive_retry_ewma_alpha=0.3, circuit_breaker_failure_threshold=0, circuit_breaker_open_ms=0, "        \
       "circuit_breaker_half_open_probes=1, circuit_breaker_state_path=None, circuit_breaker_state_url=None, "  \
       "circuit_breaker_state_patch=False, circuit_breaker_state_patch_batch=False, "                           \
       "circuit_breaker_state_patch_batch_max_keys=8, circuit_breaker_state_patch_merge=False, "                \
       "circuit_breaker_state_patch_merge_max_keys=32, circuit_breaker_state_patch_retry_max_attempts=1, "      \
       "circuit_breaker_state_cas=False, circuit_breaker_state_lease_id=None, circuit_breaker_scope_key=None, " \
       "compression_gzip=False, https_only=False, ca_cert_pem_path=None, client_cert_pem_path=None, "           \
       "client_key_pem_path=None)\n--\n\n"

// Converts the slots of parameters 3 to 30 in order; false with the Python error set.
bool convert_options(const std::array<PyObject*, 30>& s, PushOptions& o) {
  auto conv = [&](size_t i, auto& out) { return s[i] == nullptr || py::convert_arg(s[i], kNames[i], out); };
  return conv(2, o.timeout_ms) && conv(3, o.bearer_token) && conv(4, o.retry_max_attempts) &&
         conv(5, o.retry_backoff_ms) && conv(6, o.retry_backoff_max_ms) && conv(7, o.retry_jitter_ratio) &&
         conv(8, o.adaptive_retry) && conv(9, o.adaptive_retry_mode) && conv(10, o.adaptive_retry_ewma_alpha) &&
         conv(11, o.circuit_breaker_failure_threshold) && conv(12, o.circuit_breaker_open_ms) &&
         conv(13, o.circuit_breaker_half_open_probes) && conv(14, o.circuit_breaker_state_path) &&
         conv(15, o.circuit_breaker_state_url) && conv(16, o.circuit_breaker_state_patch) &&
         conv(17, o.circuit_breaker_state_patch_batch) && conv(18, o.circuit_breaker_state_patch_batch_max_keys) &&
         conv(19, o.circuit_breaker_state_patch_merge) && conv(20, o.circuit_breaker_state_patch_merge_max_keys) &&
         conv(21, o.circuit_breaker_state_patch_retry_max_attempts) && conv(22, o.circuit_breaker_state_cas) &&
         conv(23, o.circuit_breaker_state_lease_id) && conv(24, o.circuit_breaker_scope_key) &&
         conv(25, o.compression_gzip) && conv(26, o.https_only) && conv(27, o.ca_cert_pem_path) &&
         conv(28, o.client_cert_pem_path) && conv(29, o.client_key_pem_path);
}

// The document pushed, rendered once per push from a fresh snapshot: OTLP JSON for the
// JSON push, the encoded ExportMetricsServiceRequest for the other two.
std::string render_document(const SingleFileDb& engine, PushKind kind) {
  if (kind == PushKind::Json) return metrics::render_replication_metrics_otlp_json(engine);
  const std::vector<uint8_t> bytes = metrics::collect_replication_metrics_protobuf(engine);
  return std::string(bytes.begin(), bytes.end());
}

PyObject* push(PushKind kind, const char* callable, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> PyObject* {
    const py::Signature sig{callable, kNames, 2};
    std::array<PyObject*, 30> slots{};
    if (!py::bind_arguments(sig, args, nargs, kwnames, slots)) return nullptr;
    DatabaseBorrow db = extract_database_arg(slots[0], "db");
    if (!db.ok()) return nullptr;
    std::string endpoint;
    if (!py::convert_arg(slots[1], kNames[1], endpoint)) return nullptr;
    PushOptions options;
    if (!convert_options(slots, options)) return nullptr;
    auto config = metrics::build_otlp_exporter_config(std::move(options));
    if (!config) return py::raise_runtime_error(config.error());
    auto r = with_engine(db, HandleAccess::Read, [&](SingleFileDb& engine) -> Result<metrics::PushResult> {
      const std::string payload = render_document(engine, kind);
      switch (kind) {
        case PushKind::Json:
          return metrics::export_otlp_http(payload, endpoint, *config, metrics::kContentTypeJson);
        case PushKind::Protobuf:
          return metrics::export_otlp_http(payload, endpoint, *config, metrics::kContentTypeProtobuf);
        case PushKind::Grpc:
          return metrics::export_otlp_grpc(payload, endpoint, *config);
      }
      return fail(DbError::internal("unknown push kind"));
    });
    if (!r) return nullptr;
    if (!*r) return py::raise_failed("push replication metrics", r->error());
    return Py_BuildValue("(is#)", static_cast<int>((*r)->status), (*r)->body.data(),
                         static_cast<Py_ssize_t>((*r)->body.size()));
  });
}

PyObject* py_push_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return push(PushKind::Json, "push_replication_metrics_otel_json()", args, nargs, kwnames);
}
PyObject* py_push_protobuf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return push(PushKind::Protobuf, "push_replication_metrics_otel_protobuf()", args, nargs, kwnames);
}
PyObject* py_push_grpc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return push(PushKind::Grpc, "push_replication_metrics_otel_grpc()", args, nargs, kwnames);
}

}  // namespace

PyMethodDef push_otel_json_def() {
  return {"push_replication_metrics_otel_json", py::fastcall(&py_push_json), py::kFastcall,
          ZQ_PUSH_SIGNATURE("push_replication_metrics_otel_json")};
}
PyMethodDef push_otel_protobuf_def() {
  return {"push_replication_metrics_otel_protobuf", py::fastcall(&py_push_protobuf), py::kFastcall,
          ZQ_PUSH_SIGNATURE("push_replication_metrics_otel_protobuf")};
}
PyMethodDef push_otel_grpc_def() {
  return {"push_replication_metrics_otel_grpc", py::fastcall(&py_push_grpc), py::kFastcall,
          ZQ_PUSH_SIGNATURE("push_replication_metrics_otel_grpc")};
}

}  // namespace zentoq::bindings
