/*
 * Renders a database's replication metrics as one OTLP JSON document. The build function writes
 * the resource attributes first, then one gauge or sum object for each present metric, and last
 * the scope. The helpers all append to the same json::Writer, so the order of calls is the order
 * of the text, and each begin needs its matching end. Members are written in key order at every
 * level, which a new member has to respect.
 */
#include "metrics/otlp_json.h"

namespace zentoq::metrics {
namespace {

// The data point; every member in key order.
void data_point(json::Writer& w, int64_t value, uint64_t time_unix_nano, std::optional<std::string_view> role) {
  w.begin_object();
  w.name("asInt");
  w.integer(value);
  w.name("attributes");
  w.begin_array();
  // Without a role the attributes array is still written, but empty.
  if (role) otlp_json_string_attribute(w, "role", *role);
  w.end_array();
  w.name("timeUnixNano");
  // Written as a decimal string, the protobuf JSON form of 64-bit integers. Present-day nanosecond
  // times exceed 2^53, beyond which a double cannot hold every integer.
  w.string(std::to_string(time_unix_nano));
  w.end_object();
}

void data_points(json::Writer& w, int64_t value, uint64_t time_unix_nano, std::optional<std::string_view> role) {
  w.name("dataPoints");
  w.begin_array();
  data_point(w, value, time_unix_nano, role);
  w.end_array();
}

}  // namespace

void otlp_json_string_attribute(json::Writer& w, std::string_view key, std::string_view value) {
  w.begin_object();
  w.name("key");
  w.string(key);
  w.name("value");
  w.begin_object();
  w.name("stringValue");
  w.string(value);
  w.end_object();
  w.end_object();
}

// Key order is why gauges and sums have separate writers: "gauge" sorts before "name", "sum" after
// it.
void otlp_json_gauge(json::Writer& w, const MetricDef& def, int64_t value, uint64_t time_unix_nano,
                     std::optional<std::string_view> role) {
  w.begin_object();
  w.name("description");
  w.string(def.description);
  w.name("gauge");
  w.begin_object();
  data_points(w, value, time_unix_nano, role);
  w.end_object();
  w.name("name");
  w.string(def.otlp_name);
  w.name("unit");
  w.string(def.unit);
  w.end_object();
}

void otlp_json_sum(json::Writer& w, const MetricDef& def, int64_t value, uint64_t time_unix_nano,
                   std::optional<std::string_view> role) {
  w.begin_object();
  w.name("description");
  w.string(def.description);
  w.name("name");
  w.string(def.otlp_name);
  w.name("sum");
  w.begin_object();
  w.name("aggregationTemporality");
  w.integer(uint64_t{2});  // AGGREGATION_TEMPORALITY_CUMULATIVE
  data_points(w, value, time_unix_nano, role);
  w.name("isMonotonic");
  w.boolean(true);
  w.end_object();
  w.name("unit");
  w.string(def.unit);
  w.end_object();
}

// Writing into memory cannot fail, so the fallback document {"resourceMetrics":[]} that
// a failed write would give is never needed here.
std::string build_replication_metrics_otlp_json(const DatabaseMetrics& snapshot) {
  // Computed once, so all data points of the document carry the same time.
  const uint64_t t = otlp_time_unix_nano(snapshot.collected_at);
  const ReplicationMetrics& r = snapshot.replication;
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.name("resourceMetrics");
  w.begin_array();
  w.begin_object();
  w.name("resource");
  w.begin_object();
  w.name("attributes");
  w.begin_array();
  otlp_json_string_attribute(w, "service.name", kServiceName);
  otlp_json_string_attribute(w, "zentoq.database.path", snapshot.path);
  otlp_json_string_attribute(w, "zentoq.metrics.scope", kMetricsScope);
  w.end_array();
  w.end_object();
  w.name("scopeMetrics");
  w.begin_array();
  w.begin_object();
  w.name("metrics");
  w.begin_array();
  // The loop keeps the returned PresentMetrics alive until it ends, so its pointers can be
  // iterated directly.
  for (const MetricSample& s : present_metrics(r)) {
    // The role is a view into the snapshot's text, not a copy; the snapshot outlives the loop.
    const auto role = s.def->role_attribute ? std::optional<std::string_view>(r.role) : std::nullopt;
    if (s.def->kind == MetricKind::Sum) {
      otlp_json_sum(w, *s.def, s.value, t, role);
    } else {
      otlp_json_gauge(w, *s.def, s.value, t, role);
    }
  }
  w.end_array();
  w.name("scope");
  w.begin_object();
  w.name("name");
  w.string(kScopeName);
  w.name("version");
  w.string(kScopeVersion);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

std::string render_replication_metrics_otlp_json(const Engine& db) {
  // The temporary snapshot lives until the build call has returned its own string, so no view into
  // it is left behind.
  return build_replication_metrics_otlp_json(collect_database_metrics(db));
}

}  // namespace zentoq::metrics
