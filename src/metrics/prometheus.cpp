/*
 * Renders replication metrics as Prometheus text by appending to one string. render_prometheus
 * takes the present metrics in order and, for each, writes the header lines and then the sample,
 * which must stay together.
 */
#include "metrics/prometheus.h"

#include <fmt/format.h>

#include "metrics/metric_set.h"

namespace zentoq::metrics {

std::string prometheus_escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // One pass over the input, so a backslash added for a quote or line feed is not escaped again:
  // a"b becomes a\"b.
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void prometheus_help_type(std::string& out, std::string_view name, std::string_view type,
                          std::string_view description) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, description, name, type);
}

void prometheus_sample(std::string& out, std::string_view name, int64_t value, std::optional<std::string_view> role) {
  if (role) {
    // Doubled braces are fmt's escape for the literal ones around the label.
    fmt::format_to(std::back_inserter(out), "{}{{role=\"{}\"}} {}\n", name, prometheus_escape_label(*role), value);
  } else {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  }
}

std::string render_prometheus(const ReplicationMetrics& replication) {
  std::string out;
  // Only a starting capacity; the string grows past it if needed.
  out.reserve(2048);
  for (const MetricSample& s : present_metrics(replication)) {
    const MetricDef& d = *s.def;
    // Any kind other than Sum is reported as a gauge.
    prometheus_help_type(out, d.prometheus_name, d.kind == MetricKind::Sum ? "counter" : "gauge", d.description);
    prometheus_sample(out, d.prometheus_name, s.value,
                      d.role_attribute ? std::optional<std::string_view>(replication.role) : std::nullopt);
  }
  return out;
}

std::string collect_replication_metrics_prometheus(const Engine& db) {
  return render_prometheus(collect_replication_metrics(db));
}

}  // namespace zentoq::metrics
