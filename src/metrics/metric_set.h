// The replication metric set: fifteen integer metrics, one constant table shared by the
// Prometheus text, both OTLP documents and the pushes.
//
// Rows 1 and 2 are always present; rows 3 to 11 exactly when the snapshot has a primary
// block, rows 12 to 15 exactly when it has a replica block. A database has at most one
// block, so a rendering holds 2, 6 or 11 metrics, always in table order. Row 1 alone
// carries an attribute (OTLP) or label (Prometheus): `role`, the snapshot's role text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "metrics/snapshot.h"

namespace zentoq::metrics {

// Gauge; or Sum: OTLP cumulative and monotonic, Prometheus type "counter" (its name ends
// in "_total").
enum class MetricKind : uint8_t { Gauge, Sum };
enum class MetricGroup : uint8_t { Always, Primary, Replica };

struct MetricDef {
  std::string_view otlp_name;
  std::string_view prometheus_name;
  MetricKind kind;
  std::string_view unit;  // "1" for every row
  std::string_view description;
  MetricGroup group;
  bool role_attribute;  // row 1: carries `role`
  // The value; called only when the row's group is present in `r`.
  int64_t (*value)(const ReplicationMetrics& r);
};

inline constexpr size_t kReplicationMetricCount = 15;
extern const std::array<MetricDef, kReplicationMetricCount> kReplicationMetricSet;

// One present row with its value.
struct MetricSample {
  const MetricDef* def = nullptr;
  int64_t value = 0;
};

// The rows present for a snapshot's replication block, in table order, with their values.
struct PresentMetrics {
  std::array<MetricSample, kReplicationMetricCount> items{};
  size_t count = 0;
  const MetricSample* begin() const { return items.data(); }
  const MetricSample* end() const { return items.data() + count; }
  size_t size() const { return count; }
};
PresentMetrics present_metrics(const ReplicationMetrics& r);

// The OTLP scope of the documents and the fixed resource attributes beside the path.
inline constexpr std::string_view kServiceName = "zentoq";
inline constexpr std::string_view kScopeName = "zentoq.metrics.replication";
inline constexpr std::string_view kMetricsScope = "replication";
// The system's version text (the module's version()), written as the scope version.
extern const std::string_view kScopeVersion;

// The data points' time: collected_at (ms) x 1 000 000 as unsigned 64-bit, a negative
// time read as 0 and a product past 2^64 - 1 saturating there.
uint64_t otlp_time_unix_nano(int64_t collected_at_ms);

}  // namespace zentoq::metrics
