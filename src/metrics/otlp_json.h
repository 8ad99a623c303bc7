// The replication metric set as an OTLP/JSON metrics document (the JSON mapping of
// ExportMetricsServiceRequest), compact, every object's keys in ascending byte order:
//
//   {"resourceMetrics":[{"resource":{"attributes":[<service.name>,<zentoq.database.path>,
//     <zentoq.metrics.scope>]},"scopeMetrics":[{"metrics":[<metric>...],
//     "scope":{"name":"zentoq.metrics.replication","version":"<version>"}}]}]}
//   attribute   {"key":K,"value":{"stringValue":V}}
//   gauge       {"description":D,"gauge":{"dataPoints":[<point>]},"name":N,"unit":"1"}
//   sum         {"description":D,"name":N,"sum":{"aggregationTemporality":2,
//                "dataPoints":[<point>],"isMonotonic":true},"unit":"1"}
//   point       {"asInt":<integer>,"attributes":[<role attribute>?],"timeUnixNano":"<T>"}
//
// Strings are escaped as RFC 8259 asks and no further (util/json/writer.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/metric_set.h"
#include "metrics/snapshot.h"
#include "util/json/writer.h"

namespace zentoq {
class Engine;
}

namespace zentoq::metrics {

// One attribute object.
void otlp_json_string_attribute(json::Writer& w, std::string_view key, std::string_view value);
// One metric object with its single data point; `role` is the point's one attribute.
void otlp_json_gauge(json::Writer& w, const MetricDef& def, int64_t value, uint64_t time_unix_nano,
                     std::optional<std::string_view> role);
void otlp_json_sum(json::Writer& w, const MetricDef& def, int64_t value, uint64_t time_unix_nano,
                   std::optional<std::string_view> role);

// The document for a snapshot (its replication block, path and collection time).
std::string build_replication_metrics_otlp_json(const DatabaseMetrics& snapshot);
// The same from a fresh snapshot of the engine (the caller holds the handle's read
// lock). Never fails.
std::string render_replication_metrics_otlp_json(const Engine& db);

}  // namespace zentoq::metrics
