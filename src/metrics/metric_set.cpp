/*
 * Defines the table of replication metrics and selects the rows that apply to a snapshot. Each row
 * pairs its names and description with a captureless lambda, stored as a plain function pointer,
 * that reads one value from the snapshot. present_metrics() walks the table, tests a row's group
 * against the blocks the snapshot holds, and only then calls the lambda. The renderers thus get
 * ready values and need not know about groups. The time conversion for OTLP data points is here
 * too.
 */
#include "metrics/metric_set.h"

#include <limits>

#ifndef ZENTOQ_VERSION
#error "ZENTOQ_VERSION must be defined (CMakeLists.txt passes the project version)"
#endif

namespace zentoq::metrics {
namespace {

// Gives yes/no metrics the integer type that every row's value function must return.
int64_t flag(bool b) { return b ? 1 : 0; }

// P and R dereference their block without a check. They may be used only in rows of the matching
// group, because present_metrics() tests for the block before it calls such a row.
const PrimaryReplicationMetrics& P(const ReplicationMetrics& r) { return *r.primary; }
const ReplicaReplicationMetrics& R(const ReplicationMetrics& r) { return *r.replica; }

using K = MetricKind;
using G = MetricGroup;

}  // namespace

// The macro must expand to a string literal: the view keeps a pointer to the text, and a literal
// lasts for the whole program. The extern declaration in the header gives this constant external
// linkage.
const std::string_view kScopeVersion = ZENTOQ_VERSION;

// clang-format off
const std::array<MetricDef, kReplicationMetricCount> kReplicationMetricSet = {{
    {"zentoq.replication.enabled", "zentoq_replication_enabled", K::Gauge, "1",
     "Whether replication is enabled for this database (1 enabled, 0 disabled).", G::Always, true,
     [](const ReplicationMetrics& r) { return flag(r.enabled); }},
    {"zentoq.replication.auth.enabled", "zentoq_replication_auth_enabled", K::Gauge, "1",
     "Whether replication admin auth is enabled for this metrics exporter.", G::Always, false,
     [](const ReplicationMetrics&) -> int64_t { return 0; }},
    {"zentoq.replication.primary.epoch", "zentoq_replication_primary_epoch", K::Gauge, "1",
     "Current primary replication epoch.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).epoch; }},
    {"zentoq.replication.primary.head_log_index", "zentoq_replication_primary_head_log_index", K::Gauge, "1",
     "Current primary head log index.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).head_log_index; }},
    {"zentoq.replication.primary.retained_floor", "zentoq_replication_primary_retained_floor", K::Gauge, "1",
     "Current primary retained floor log index.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).retained_floor; }},
    {"zentoq.replication.primary.replica_count", "zentoq_replication_primary_replica_count", K::Gauge, "1",
     "Replica progress reporters known by this primary.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).replica_count; }},
    {"zentoq.replication.primary.stale_epoch_replica_count", "zentoq_replication_primary_stale_epoch_replica_count",
     K::Gauge, "1", "Replica reporters currently on stale epochs.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).stale_epoch_replica_count; }},
    {"zentoq.replication.primary.max_replica_lag", "zentoq_replication_primary_max_replica_lag", K::Gauge, "1",
     "Maximum reported lag (log frames) across replicas.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).max_replica_lag; }},
    {"zentoq.replication.primary.append_attempts", "zentoq_replication_primary_append_attempts_total", K::Sum, "1",
     "Total replication append attempts on the primary commit path.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).append_attempts; }},
    {"zentoq.replication.primary.append_failures", "zentoq_replication_primary_append_failures_total", K::Sum, "1",
     "Total replication append failures on the primary commit path.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).append_failures; }},
    {"zentoq.replication.primary.append_successes", "zentoq_replication_primary_append_successes_total", K::Sum, "1",
     "Total replication append successes on the primary commit path.", G::Primary, false,
     [](const ReplicationMetrics& r) { return P(r).append_successes; }},
    {"zentoq.replication.replica.applied_epoch", "zentoq_replication_replica_applied_epoch", K::Gauge, "1",
     "Replica applied epoch.", G::Replica, false,
     [](const ReplicationMetrics& r) { return R(r).applied_epoch; }},
    {"zentoq.replication.replica.applied_log_index", "zentoq_replication_replica_applied_log_index", K::Gauge, "1",
     "Replica applied log index.", G::Replica, false,
     [](const ReplicationMetrics& r) { return R(r).applied_log_index; }},
    {"zentoq.replication.replica.needs_reseed", "zentoq_replication_replica_needs_reseed", K::Gauge, "1",
     "Whether replica currently requires snapshot reseed (1 yes, 0 no).", G::Replica, false,
     [](const ReplicationMetrics& r) { return flag(R(r).needs_reseed); }},
    {"zentoq.replication.replica.last_error_present", "zentoq_replication_replica_last_error_present", K::Gauge, "1",
     "Whether replica currently has a non-empty last_error value (1 yes, 0 no).", G::Replica, false,
     [](const ReplicationMetrics& r) { return flag(R(r).last_error.has_value()); }},
}};
// clang-format on

PresentMetrics present_metrics(const ReplicationMetrics& r) {
  PresentMetrics out;
  for (const MetricDef& def : kReplicationMetricSet) {
    // This test guards the value call below. A row put in the wrong group would read a block that
    // may be absent.
    const bool present = def.group == G::Always || (def.group == G::Primary && r.primary.has_value()) ||
                         (def.group == G::Replica && r.replica.has_value());
    // Present rows are packed from index 0 without gaps, so begin() to end() covers exactly those
    // filled. With only a replica block, the 2 general rows are followed by the 4 replica rows and
    // count ends at 6. The array is as long as the table, so it cannot overflow. Samples point
    // into the constant table and stay valid after the snapshot is gone.
    if (present) out.items[out.count++] = MetricSample{&def, def.value(r)};
  }
  return out;
}

uint64_t otlp_time_unix_nano(int64_t collected_at_ms) {
  // Has to precede the cast to unsigned: -1 would become 2^64 - 1 and saturate instead of giving
  // 0.
  if (collected_at_ms <= 0) return 0;
  constexpr uint64_t kNanosPerMs = 1'000'000;
  const auto ms = static_cast<uint64_t>(collected_at_ms);
  // Dividing the maximum avoids a product that could wrap. The quotient is 18446744073709, so that
  // many milliseconds still convert exactly and one more returns the maximum.
  if (ms > std::numeric_limits<uint64_t>::max() / kNanosPerMs) return std::numeric_limits<uint64_t>::max();
  return ms * kNanosPerMs;
}

}  // namespace zentoq::metrics
