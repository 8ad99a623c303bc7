// The replication metric set as Prometheus text exposition.
//
// Per present metric, in table order, three lines:
//   # HELP <name> <description>          (the fixed descriptions need no escaping)
//   # TYPE <name> gauge|counter          (counters keep their "_total" name)
//   <name>[{role="<escaped>"}] <value>   (signed decimal, no timestamp)
// Every line ends with one line feed; there are no blank or other comment lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/snapshot.h"

namespace zentoq {
class Engine;
}

namespace zentoq::metrics {

// Label value escaping, in this order over the whole text: \ to \\, " to \", line feed
// to \n.
std::string prometheus_escape_label(std::string_view value);

// Appends the HELP and TYPE lines of one metric ("gauge" or "counter" as `type`).
void prometheus_help_type(std::string& out, std::string_view name, std::string_view type, std::string_view description);
// Appends the sample line, with the `role` label when `role` is given.
void prometheus_sample(std::string& out, std::string_view name, int64_t value, std::optional<std::string_view> role);

// The exposition text of a snapshot's replication block.
std::string render_prometheus(const ReplicationMetrics& replication);
// The same from a fresh read of the engine's replication block alone (the caller holds
// the handle's read lock). Never fails.
std::string collect_replication_metrics_prometheus(const Engine& db);

}  // namespace zentoq::metrics
