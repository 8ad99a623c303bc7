// push_replication_metrics_otel_json / _protobuf (HTTP) and _grpc: 30 parameters, the
// first validation before the handle is locked (its message raised bare), then the
// document rendered under the handle's read lock, then pushed with neither the handle
// lock nor the interpreter lock held (network waits and retry sleeps let other threads
// run). The borrow of the handle ends with the rendering: the push needs only the
// document, and a borrow held while other threads run would refuse their vacuum or
// optimize with "Already borrowed".
#include "bindings/metrics_push_functions.h"

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/database.h"
#include "bindings/database_method.h"
#include "bindings/py/allow_threads.h"
#include "core/single_file/engine.h"
#include "metrics/otlp_json.h"
#include "metrics/otlp_proto.h"
#include "metrics_push/config.h"
#include "metrics_push/push.h"

namespace zentoq::bindings {
namespace {

using metrics::PushOptions;

enum class PushKind { Json, Protobuf, Grpc };

using P = PushOptions;

// The argument a field is converted from: of the field's own type, but a credential's
// text is a py::Secret, so that a conversion error does not carry it.
template <auto M>
struct FieldArg {
  using type = std::remove_cvref_t<decltype(std::declval<PushOptions&>().*M)>;
  static type initial(const PushOptions& o) { return o.*M; }
  static void store(PushOptions& o, type& v) { o.*M = std::move(v); }
};
template <>
struct FieldArg<&P::bearer_token> {
  using type = std::optional<py::Secret>;
  static type initial(const PushOptions&) { return std::nullopt; }
  static void store(PushOptions& o, type& v) {
    if (v) o.bearer_token = std::move(v->text);
  }
};

// The parameters after db and endpoint are PushOptions' fields, in this order; one not
// given keeps the field's default.
template <auto... M>
struct OptionFields {
  template <typename... V>
  static PushOptions make(V&... values) {
    PushOptions o;
    (FieldArg<M>::store(o, values), ...);
    return o;
  }
  template <typename... Head>
  static std::tuple<Head..., typename FieldArg<M>::type...> after() {
    const PushOptions o{};
    return {Head{}..., FieldArg<M>::initial(o)...};
  }
};
using PushFields =
    OptionFields<&P::timeout_ms, &P::bearer_token, &P::retry_max_attempts, &P::retry_backoff_ms,
                 &P::retry_backoff_max_ms, &P::retry_jitter_ratio, &P::adaptive_retry, &P::adaptive_retry_mode,
                 &P::adaptive_retry_ewma_alpha, &P::circuit_breaker_failure_threshold, &P::circuit_breaker_open_ms,
                 &P::circuit_breaker_half_open_probes, &P::circuit_breaker_state_path, &P::circuit_breaker_state_url,
                 &P::circuit_breaker_state_patch, &P::circuit_breaker_state_patch_batch,
                 &P::circuit_breaker_state_patch_batch_max_keys, &P::circuit_breaker_state_patch_merge,
                 &P::circuit_breaker_state_patch_merge_max_keys, &P::circuit_breaker_state_patch_retry_max_attempts,
                 &P::circuit_breaker_state_cas, &P::circuit_breaker_state_lease_id, &P::circuit_breaker_scope_key,
                 &P::compression_gzip, &P::https_only, &P::ca_cert_pem_path, &P::client_cert_pem_path,
                 &P::client_key_pem_path>;

#define ZQ_PUSH_PARAMS                                                                                     \
  "db, endpoint, timeout_ms=5000, bearer_token=None, retry_max_attempts=1, retry_backoff_ms=100, "         \
  "retry_backoff_max_ms=2000, retry_jitter_ratio=0.0, adaptive_retry=False, adaptive_retry_mode=None, "    \
  "adaptive_retry_ewma_alpha=0.3, circuit_breaker_failure_threshold=0, circuit_breaker_open_ms=0, "        \
  "circuit_breaker_half_open_probes=1, circuit_breaker_state_path=None, circuit_breaker_state_url=None, "  \
  "circuit_breaker_state_patch=False, circuit_breaker_state_patch_batch=False, "                           \
  "circuit_breaker_state_patch_batch_max_keys=8, circuit_breaker_state_patch_merge=False, "                \
  "circuit_breaker_state_patch_merge_max_keys=32, circuit_breaker_state_patch_retry_max_attempts=1, "      \
  "circuit_breaker_state_cas=False, circuit_breaker_state_lease_id=None, circuit_breaker_scope_key=None, " \
  "compression_gzip=False, https_only=False, ca_cert_pem_path=None, client_cert_pem_path=None, "           \
  "client_key_pem_path=None"

// The document pushed, rendered once per push from a fresh snapshot: OTLP JSON for the
// JSON push, the encoded ExportMetricsServiceRequest for the other two.
std::string render_document(const Engine& engine, PushKind kind) {
  if (kind == PushKind::Json) return metrics::render_replication_metrics_otlp_json(engine);
  const std::vector<uint8_t> bytes = metrics::collect_replication_metrics_protobuf(engine);
  return std::string(bytes.begin(), bytes.end());
}

// The system and libcurl read a path or URL up to its first NUL: an endpoint, state URL
// or file path holding one would name another collector, state document or file. Such a
// call is refused before anything is read, written or sent, as a database path is.
bool holds_nul(std::string_view endpoint, const PushOptions& o) {
  auto has = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
  if (has(endpoint)) return true;
  for (const std::optional<std::string>* t : {&o.circuit_breaker_state_path, &o.circuit_breaker_state_url,
                                              &o.ca_cert_pem_path, &o.client_cert_pem_path, &o.client_key_pem_path}) {
    if (*t && has(**t)) return true;
  }
  return false;
}

// The frame of the push functions: the declaration names the function and the kind.
struct PushFrame {
  static constexpr char kClass[] = "";
  template <const auto& D>
  using Args = decltype(PushFields::after<DbArg, std::string>());
  template <const auto& D>
  static Args<D> initial_args() {
    return PushFields::after<DbArg, std::string>();
  }

  template <const auto& D, typename... F>
  static PyObject* run(PyObject*, DbArg& db, std::string& endpoint, F&... fields) {
    PushOptions options = PushFields::make(fields...);
    if (holds_nul(endpoint, options)) return py::raise_value_error("embedded null byte");
    auto config = metrics::build_otlp_exporter_config(std::move(options));
    if (!config) return py::raise_runtime_error(config.error());
    auto payload =
        with_engine(db.get(), HandleAccess::Read, [&](Engine& engine) { return render_document(engine, D.call); });
    if (!payload) return nullptr;
    db.borrow.reset();
    auto push = [&]() -> Result<metrics::PushResult> {
      py::AllowThreads unlocked;
      switch (D.call) {
        case PushKind::Json:
          return metrics::export_otlp_http(*payload, endpoint, *config, metrics::kContentTypeJson);
        case PushKind::Protobuf:
          return metrics::export_otlp_http(*payload, endpoint, *config, metrics::kContentTypeProtobuf);
        case PushKind::Grpc:
          return metrics::export_otlp_grpc(*payload, endpoint, *config);
      }
      return fail(DbError::internal("unknown push kind"));
    };
    Result<metrics::PushResult> r = push();
    if (!r) return py::raise_failed("push replication metrics", r.error());
    return Py_BuildValue("(is#)", static_cast<int>(r->status), r->body.data(), static_cast<Py_ssize_t>(r->body.size()));
  }
};

// The body of a push declaration is its kind.
constexpr py::Method kPushJson{
    .name = "push_replication_metrics_otel_json", .params = ZQ_PUSH_PARAMS, .call = PushKind::Json};
constexpr py::Method kPushProtobuf{
    .name = "push_replication_metrics_otel_protobuf", .params = ZQ_PUSH_PARAMS, .call = PushKind::Protobuf};
constexpr py::Method kPushGrpc{
    .name = "push_replication_metrics_otel_grpc", .params = ZQ_PUSH_PARAMS, .call = PushKind::Grpc};
#undef ZQ_PUSH_PARAMS

}  // namespace

PyMethodDef push_otel_json_def() { return py::def<PushFrame, kPushJson>(); }
PyMethodDef push_otel_protobuf_def() { return py::def<PushFrame, kPushProtobuf>(); }
PyMethodDef push_otel_grpc_def() { return py::def<PushFrame, kPushGrpc>(); }

}  // namespace zentoq::bindings
