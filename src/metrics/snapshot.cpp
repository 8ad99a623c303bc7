/*
 * Reads an open engine's statistics and turns them into plain metric records.
 * collect_database_metrics gathers the engine's figures in a fixed lock order and hands them to
 * small conversion functions, which work on the copies alone. The memory estimate comes after the
 * cache and delta figures because it is computed from them. collect_replication_metrics is both a
 * step of that path and an entry point of its own.
 */
#include "metrics/snapshot.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "cache/cache_manager.h"
#include "core/single_file/engine.h"
#include "replication/paths.h"
#include "replication/primary.h"
#include "replication/replica.h"

namespace zentoq::metrics {
namespace {

// Keeps the bit pattern, so a counter of 2^63 or more comes out negative.
int64_t as_int(uint64_t v) { return static_cast<int64_t>(v); }
// Adding as unsigned makes overflow wrap; signed overflow would be undefined behaviour.
int64_t wrapping_add(int64_t a, int64_t b) { return as_int(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t wrapping_sub(int64_t a, int64_t b) { return as_int(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

}  // namespace

ClockReading system_wall_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Floor, unlike a truncating cast, rounds down before the epoch too, so the nanoseconds are
  // never negative: -0.25 s becomes -1 s and 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  return ClockReading{secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count()};
}

int64_t wall_clock_ms(ClockReading r) {
  if (r.seconds < 0) return 0;
  // 1 s and 500000000 ns give 1000 + 500 = 1500; a part of a millisecond is dropped.
  return as_int(static_cast<uint64_t>(r.seconds) * 1000u + static_cast<uint64_t>(r.nanos) / 1'000'000u);
}

DataMetrics data_metrics(const DbStats& s, const DeltaSizes& delta) {
  DataMetrics d;
  d.delta_nodes_created = as_int(s.delta_nodes_created);
  d.delta_nodes_deleted = as_int(s.delta_nodes_deleted);
  d.delta_edges_added = as_int(s.delta_edges_added);
  d.delta_edges_deleted = as_int(s.delta_edges_deleted);
  // With 2 snapshot nodes, 1 created and 5 deleted, the count is -2.
  d.node_count = wrapping_sub(wrapping_add(as_int(s.snapshot_nodes), d.delta_nodes_created), d.delta_nodes_deleted);
  d.edge_count = wrapping_sub(wrapping_add(as_int(s.snapshot_edges), d.delta_edges_added), d.delta_edges_deleted);
  d.snapshot_generation = as_int(s.snapshot_gen);
  d.max_node_id = as_int(s.snapshot_max_node_id);
  // The definition counts come from the delta sizes, the other figures from the engine statistics,
  // so the two arguments may reflect slightly different moments.
  d.schema_labels = as_int(delta.new_labels);
  d.schema_etypes = as_int(delta.new_etypes);
  d.schema_prop_keys = as_int(delta.new_propkeys);
  return d;
}

CacheLayerMetrics cache_layer_metrics(const CacheLayerStats& l) {
  CacheLayerMetrics m;
  m.hits = as_int(l.hits);
  m.misses = as_int(l.misses);
  m.size = as_int(l.size);
  m.max_size = as_int(l.max_size);
  const uint64_t lookups = l.hits + l.misses;
  // A fraction from 0 to 1, while utilization below is already scaled to 100: 3 hits and 1 miss
  // give 0.75. The zero test avoids NaN, which would also make equal records compare unequal.
  m.hit_rate = lookups == 0 ? 0.0 : static_cast<double>(l.hits) / static_cast<double>(lookups);
  m.utilization_percent = l.max_size == 0 ? 0.0 : static_cast<double>(l.size) / static_cast<double>(l.max_size) * 100.0;
  return m;
}

CacheMetrics cache_metrics(const std::optional<CacheStats>& stats) {
  CacheMetrics c;
  if (!stats) return c;
  c.enabled = true;
  c.property_cache = cache_layer_metrics(stats->property);
  c.traversal_cache = cache_layer_metrics(stats->traversal);
  c.query_cache = cache_layer_metrics(stats->query);
  return c;
}

// enabled keeps its default of true, since this is called only when the engine reports MVCC
// statistics.
MvccMetrics mvcc_metrics(const mvcc::MvccStats& s) {
  MvccMetrics m;
  m.active_transactions = as_int(s.active_transactions);
  m.versions_pruned = as_int(s.versions_pruned);
  m.gc_runs = as_int(s.gc_runs);
  m.min_active_timestamp = as_int(s.min_active_ts);
  m.committed_writes_size = as_int(s.committed_writes_size);
  m.committed_writes_pruned = as_int(s.committed_writes_pruned);
  return m;
}

// Example with epoch 3 and head 100: a replica at epoch 3, index 90 lags 10; one at epoch 2, index
// 95 lags 100; one at epoch 4 adds no lag. The result is 3 replicas, 2 stale, maximum lag 100 and
// minimum applied 90.
PrimaryReplicationMetrics primary_metrics(const replication::PrimaryReplicationStatus& s) {
  PrimaryReplicationMetrics p;
  p.epoch = as_int(s.epoch);
  p.head_log_index = as_int(s.head_log_index);
  p.retained_floor = as_int(s.retained_floor);
  uint64_t max_lag = 0;
  uint64_t stale = 0;
  std::optional<uint64_t> min_applied;
  for (const auto& [id, progress] : s.replicas) {
    // Log indexes are compared only within the same epoch. The test for a replica ahead of the
    // head keeps the unsigned subtraction from wrapping to a huge lag.
    if (progress.epoch == s.epoch) {
      const uint64_t lag =
          s.head_log_index > progress.applied_log_index ? s.head_log_index - progress.applied_log_index : 0;
      max_lag = std::max(max_lag, lag);
      if (!min_applied || progress.applied_log_index < *min_applied) min_applied = progress.applied_log_index;
    } else {
      // Stops at the maximum instead of wrapping to zero.
      if (stale != std::numeric_limits<uint64_t>::max()) ++stale;
      if (progress.epoch < s.epoch) max_lag = std::max(max_lag, s.head_log_index);
    }
  }
  p.replica_count = as_int(s.replicas.size());
  p.stale_epoch_replica_count = as_int(stale);
  p.max_replica_lag = as_int(max_lag);
  // Left absent when no replica is at this epoch, which sets that case apart from a replica that
  // has applied index 0.
  if (min_applied) p.min_replica_applied_log_index = as_int(*min_applied);
  p.sidecar_path = replication::utf8_lossy(s.sidecar_path);
  if (s.last_token) p.last_token = fmt::format("{}:{}", s.last_token->epoch, s.last_token->log_index);
  p.append_attempts = as_int(s.append_attempts);
  p.append_failures = as_int(s.append_failures);
  p.append_successes = as_int(s.append_successes);
  return p;
}

ReplicationMetrics replication_metrics(std::optional<PrimaryReplicationMetrics> primary,
                                       std::optional<ReplicaReplicationMetrics> replica) {
  // If both blocks are given, the primary wins and the replica block is dropped, so at most one is
  // present and it matches the role.
  ReplicationMetrics r;
  if (primary) {
    r.role = kRolePrimary;
    r.primary = std::move(primary);
  } else if (replica) {
    r.role = kRoleReplica;
    r.replica = std::move(replica);
  }
  r.enabled = r.role != kRoleDisabled;
  return r;
}

// For 2 created, 1 modified and 1 deleted node, 10 edge pairs, 2 edge properties and 1 key: 300 +
// 8 + 240 + 100 + 40 = 688.
int64_t delta_estimate_bytes(const DeltaSizes& d) {
  return as_int((d.created_nodes + d.modified_nodes) * 100u + d.deleted_nodes * 8u + d.edge_pairs * 24u +
                d.edge_props * 50u + d.keys * 40u);
}

int64_t cache_estimate_bytes(const CacheMetrics& c) {
  if (!c.enabled) return 0;
  // Based on the current entry counts, not the capacities. The casts to unsigned let the products
  // wrap rather than overflow.
  return as_int(static_cast<uint64_t>(c.property_cache.size) * 100u +
                static_cast<uint64_t>(c.traversal_cache.size) * 200u +
                static_cast<uint64_t>(c.query_cache.size) * 500u);
}

int64_t snapshot_bytes(const DbStats& s) { return as_int(s.snapshot_nodes * 50u + s.snapshot_edges * 20u); }

MemoryMetrics memory_metrics(int64_t delta_bytes, const CacheMetrics& cache, const DbStats& stats) {
  MemoryMetrics m;
  m.delta_estimate_bytes = delta_bytes;
  m.cache_estimate_bytes = cache_estimate_bytes(cache);
  m.snapshot_bytes = snapshot_bytes(stats);
  // The total is summed from the three fields just set, so it wraps in the same way as they do.
  m.total_estimate_bytes = wrapping_add(wrapping_add(m.delta_estimate_bytes, m.snapshot_bytes), m.cache_estimate_bytes);
  return m;
}

ReplicationMetrics collect_replication_metrics(const Engine& db) {
  std::optional<PrimaryReplicationMetrics> primary;
  // Each status lives only for its own if statement, and the second is read after the first is
  // gone, so the two roles are not read at a single instant.
  if (const auto status = db.primary_replication_status()) primary = primary_metrics(*status);
  std::optional<ReplicaReplicationMetrics> replica;
  if (const auto status = db.replica_replication_status()) replica = replica_metrics(*status);
  return replication_metrics(std::move(primary), std::move(replica));
}

DatabaseMetrics collect_database_metrics(const Engine& db, WallClock clock) {
  DatabaseMetrics m;
  // 1. The engine's statistics, with their own locks; the MVCC block comes with them.
  const DbStats stats = db.stats();
  // Without MVCC the optional stays empty, which differs from a block of zeros.
  if (stats.mvcc) m.mvcc = mvcc_metrics(*stats.mvcc);
  // 2. The replication block, under the role's own mutex alone.
  m.replication = collect_replication_metrics(db);
  // 3. The delta lock (shared), alone.
  const DeltaSizes delta = db.delta_sizes(true);
  m.data = data_metrics(stats, delta);
  // 4. The cache lock (shared), alone.
  m.cache = cache_metrics(db.cache_stats());
  // Reuses the delta sizes and cache figures already copied above, so no further lock is needed
  // here.
  m.memory = memory_metrics(delta_estimate_bytes(delta), m.cache, stats);
  m.path = replication::utf8_lossy(db.path());
  m.read_only = db.is_read_only();
  m.is_single_file = true;
  // The clock is read last, so the timestamp marks the end of the collection. Passing another
  // clock function makes this value predictable.
  m.collected_at = wall_clock_ms(clock());
  return m;
}

}  // namespace zentoq::metrics
