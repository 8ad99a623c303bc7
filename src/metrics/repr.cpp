/*
 * Builds one-line summaries of the metrics and health records. Each repr overload formats a chosen
 * subset of its record's fields, leaving number and boolean formatting to the shared text helpers,
 * and percent and format_bytes_human supply the scaled figures.
 */
#include "metrics/repr.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/text_format.h"

namespace zentoq::metrics {
namespace {

using text::bool_text;
using text::float_fixed;

// Takes a fraction, not a percentage: 0.756 with one digit gives "75.6". The caller adds the
// percent sign.
std::string percent(double rate, int digits) { return float_fixed(rate * 100.0, digits); }

}  // namespace

// The unit is picked from the integer before rounding, so 1536 gives "1.5 KB", while 1048575, one
// byte short of the next unit, gives "1024.0 KB".
std::string format_bytes_human(int64_t bytes) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = kKiB * 1024;
  constexpr int64_t kGiB = kMiB * 1024;
  const auto b = static_cast<double>(bytes);
  // Negative counts also stop here, so a wrapped estimate prints as a plain negative number of
  // bytes.
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  if (bytes < kMiB) return float_fixed(b / static_cast<double>(kKiB), 1) + " KB";
  if (bytes < kGiB) return float_fixed(b / static_cast<double>(kMiB), 1) + " MB";
  return float_fixed(b / static_cast<double>(kGiB), 2) + " GB";
}

std::string repr(const DatabaseMetrics& m) {
  return fmt::format("DatabaseMetrics(path='{}', nodes={}, edges={}, memory={})", m.path, m.data.node_count,
                     m.data.edge_count, format_bytes_human(m.memory.total_estimate_bytes));
}

std::string repr(const DataMetrics& m) {
  return fmt::format("DataMetrics(nodes={}, edges={}, gen={})", m.node_count, m.edge_count, m.snapshot_generation);
}

// With the cache disabled the layers hold zeros, so each rate prints as 0.0%.
std::string repr(const CacheMetrics& m) {
  return fmt::format("CacheMetrics(enabled={}, property={}%, traversal={}%, query={}%)", bool_text(m.enabled),
                     percent(m.property_cache.hit_rate, 1), percent(m.traversal_cache.hit_rate, 1),
                     percent(m.query_cache.hit_rate, 1));
}

std::string repr(const CacheLayerMetrics& m) {
  return fmt::format("CacheLayerMetrics(hit_rate={}%, size={}/{})", percent(m.hit_rate, 2), m.size, m.max_size);
}

std::string repr(const MvccMetrics& m) {
  return fmt::format("MvccMetrics(enabled={}, active_tx={}, gc_runs={})", bool_text(m.enabled), m.active_transactions,
                     m.gc_runs);
}

// Shows only the role; the primary and replica blocks have their own overloads.
std::string repr(const ReplicationMetrics& m) {
  return fmt::format("ReplicationMetrics(enabled={}, role='{}')", bool_text(m.enabled), m.role);
}

std::string repr(const PrimaryReplicationMetrics& m) {
  return fmt::format("PrimaryReplicationMetrics(epoch={}, head={}, retained_floor={}, replicas={})", m.epoch,
                     m.head_log_index, m.retained_floor, m.replica_count);
}

// The text says epoch but the value is applied_epoch. A last_error is not shown.
std::string repr(const ReplicaReplicationMetrics& m) {
  return fmt::format("ReplicaReplicationMetrics(epoch={}, applied_log_index={}, needs_reseed={})", m.applied_epoch,
                     m.applied_log_index, bool_text(m.needs_reseed));
}

// Only the total is scaled to a unit; the three parts are raw byte counts.
std::string repr(const MemoryMetrics& m) {
  return fmt::format("MemoryMetrics(total={}, delta={}, cache={}, snapshot={})",
                     format_bytes_human(m.total_estimate_bytes), m.delta_estimate_bytes, m.cache_estimate_bytes,
                     m.snapshot_bytes);
}

std::string repr(const HealthCheckResult& r) {
  // Counted afresh from the entries, whereas healthy is printed as stored. With no entries this
  // reads 0/0.
  const auto passed =
      std::count_if(r.checks.begin(), r.checks.end(), [](const HealthCheckEntry& e) { return e.passed; });
  return fmt::format("HealthCheckResult(healthy={}, passed={}/{})", bool_text(r.healthy), passed, r.checks.size());
}

std::string repr(const HealthCheckEntry& e) {
  return fmt::format("HealthCheckEntry({}: {} - {})", e.name, e.passed ? "PASS" : "FAIL", e.message);
}

}  // namespace zentoq::metrics
