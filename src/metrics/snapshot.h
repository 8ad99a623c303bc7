// The metrics snapshot: one consistent set of plain values read from an open engine
// (data counts, the three cache layers, MVCC, the replication block, memory estimates and
// the collection time). Nothing in it points into the engine: strings are copied, so a
// snapshot outlives the handle lock and the database.
//
// Every integer is signed 64-bit. The engine's counters are unsigned; they are copied bit
// for bit and sums and differences wrap in two's complement, so a count that would go
// below zero shows up negative rather than being clamped.
//
// Lock order of collect_database_metrics. The engine's locks are ranked (util/lock_rank.h)
// and each is taken only while nothing of a higher rank is held; what a lock guards is
// copied and the lock released before the next one is taken, all inside the engine's
// operations:
//   1. Engine::stats (MVCC manager then collector, alone; WAL alone; header, delta
//      and snapshot together), which also gives the MVCC block;
//   2. the replication state's own mutex, alone (inside its status copy);
//   3. the delta lock (shared), alone, for the delta's sizes (Engine::delta_sizes): the
//      memory estimate and the definition counts;
//   4. the cache lock (shared), alone, for the cache figures.
// The data counts and the memory estimate thus come from two holds of the delta lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/delta/delta_sizes.h"
#include "core/single_file/db_stats.h"

namespace zentoq {
class Engine;
struct CacheLayerStats;
struct CacheStats;
namespace replication {
struct PrimaryReplicationStatus;
}  // namespace replication
}  // namespace zentoq

namespace zentoq::metrics {

struct DataMetrics {
  int64_t node_count = 0;  // snapshot nodes + created - deleted
  int64_t edge_count = 0;  // snapshot edges + added - deleted
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t snapshot_generation = 0;
  int64_t max_node_id = 0;  // the image's maximum; the delta's creations do not raise it
  // Entries of the delta's definition maps: names defined since the last checkpoint.
  int64_t schema_labels = 0;
  int64_t schema_etypes = 0;
  int64_t schema_prop_keys = 0;
  friend bool operator==(const DataMetrics&, const DataMetrics&) = default;
};

struct CacheLayerMetrics {
  int64_t hits = 0;
  int64_t misses = 0;
  double hit_rate = 0.0;  // hits / (hits + misses); 0.0 when that sum is 0
  int64_t size = 0;
  int64_t max_size = 0;
  double utilization_percent = 0.0;  // size / max_size * 100; 0.0 when max_size is 0
  friend bool operator==(const CacheLayerMetrics&, const CacheLayerMetrics&) = default;
};

struct CacheMetrics {
  bool enabled = false;              // the engine has a cache manager
  CacheLayerMetrics property_cache;  // node- and edge-property caches together
  CacheLayerMetrics traversal_cache;
  CacheLayerMetrics query_cache;
  friend bool operator==(const CacheMetrics&, const CacheMetrics&) = default;
};

struct MvccMetrics {
  bool enabled = true;
  int64_t active_transactions = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t min_active_timestamp = 0;
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;
  friend bool operator==(const MvccMetrics&, const MvccMetrics&) = default;
};

struct PrimaryReplicationMetrics {
  int64_t epoch = 0;
  int64_t head_log_index = 0;
  int64_t retained_floor = 0;
  int64_t replica_count = 0;              // progress entries of every epoch
  int64_t stale_epoch_replica_count = 0;  // entries of another epoch
  int64_t max_replica_lag = 0;
  std::optional<int64_t> min_replica_applied_log_index;  // over entries of this epoch
  std::string sidecar_path;                              // invalid UTF-8 replaced
  std::optional<std::string> last_token;                 // "epoch:log_index"
  int64_t append_attempts = 0;
  int64_t append_failures = 0;
  int64_t append_successes = 0;
  friend bool operator==(const PrimaryReplicationMetrics&, const PrimaryReplicationMetrics&) = default;
};

struct ReplicaReplicationMetrics {
  int64_t applied_epoch = 0;
  int64_t applied_log_index = 0;
  bool needs_reseed = false;
  std::optional<std::string> last_error;  // present also when the text is empty
  friend bool operator==(const ReplicaReplicationMetrics&, const ReplicaReplicationMetrics&) = default;
};

inline constexpr std::string_view kRoleDisabled = "disabled";
inline constexpr std::string_view kRolePrimary = "primary";
inline constexpr std::string_view kRoleReplica = "replica";

struct ReplicationMetrics {
  bool enabled = false;  // false only for the role "disabled"
  std::string role{kRoleDisabled};
  std::optional<PrimaryReplicationMetrics> primary;  // role "primary" only
  std::optional<ReplicaReplicationMetrics> replica;  // role "replica" only
  friend bool operator==(const ReplicationMetrics&, const ReplicationMetrics&) = default;
};

struct MemoryMetrics {
  int64_t delta_estimate_bytes = 0;
  int64_t cache_estimate_bytes = 0;
  int64_t snapshot_bytes = 0;
  int64_t total_estimate_bytes = 0;
  friend bool operator==(const MemoryMetrics&, const MemoryMetrics&) = default;
};

struct DatabaseMetrics {
  std::string path;  // the engine's path, invalid UTF-8 replaced by U+FFFD
  bool is_single_file = true;
  bool read_only = false;
  DataMetrics data;
  CacheMetrics cache;
  std::optional<MvccMetrics> mvcc;  // present only with MVCC
  ReplicationMetrics replication;
  MemoryMetrics memory;
  int64_t collected_at = 0;  // wall-clock ms since the Unix epoch; 0 before it
  friend bool operator==(const DatabaseMetrics&, const DatabaseMetrics&) = default;
};

// ---- The wall clock ------------------------------------------------------------------

// A reading of the wall clock: seconds since the Unix epoch (negative before it) and the
// nanoseconds within the second (0 to 999 999 999, counted forward).
struct ClockReading {
  int64_t seconds = 0;
  int64_t nanos = 0;
};
using WallClock = ClockReading (*)();
ClockReading system_wall_clock();
// Whole seconds x 1000 + nanoseconds / 1 000 000; 0 for a reading before the epoch.
int64_t wall_clock_ms(ClockReading r);

// ---- The pieces, each a pure function of copied engine figures -----------------------

DataMetrics data_metrics(const DbStats& stats, const DeltaSizes& delta);
CacheLayerMetrics cache_layer_metrics(const CacheLayerStats& layer);
// Absent stats (no cache manager): disabled, every layer all zeros.
CacheMetrics cache_metrics(const std::optional<CacheStats>& stats);
MvccMetrics mvcc_metrics(const mvcc::MvccStats& stats);

// The primary block from the primary's status: the counts, lag and minimum over its
// replicas' progress entries. Lag of a replica of this epoch: head - applied (0 when the
// replica is ahead); a replica of an older epoch lags by the whole head; one of a newer
// epoch adds none. Only replicas of this epoch give the minimum applied index.
PrimaryReplicationMetrics primary_metrics(const replication::PrimaryReplicationStatus& status);

// The replica block from any status record with the fields applied_epoch,
// applied_log_index, needs_reseed and last_error (the replica's status copy).
template <typename Status>
ReplicaReplicationMetrics replica_metrics(const Status& s) {
  return ReplicaReplicationMetrics{static_cast<int64_t>(s.applied_epoch), static_cast<int64_t>(s.applied_log_index),
                                   s.needs_reseed, s.last_error};
}

// The role follows the block present: primary, else replica, else disabled.
ReplicationMetrics replication_metrics(std::optional<PrimaryReplicationMetrics> primary,
                                       std::optional<ReplicaReplicationMetrics> replica);

// Bytes by fixed per-entry costs, in wrapping unsigned arithmetic:
//   (created + modified nodes) x 100 + deleted nodes x 8
//   + 24 x (edge, node) pairs of the four edge maps (added and deleted, out and in)
//   + edge-property entries x 50 + key-index entries x 40.
// Unlike DbStats, the in-edge maps count here. Needs the edge pairs counted.
int64_t delta_estimate_bytes(const DeltaSizes& delta);
// 0 without a cache manager, else property size x 100 + traversal x 200 + query x 500.
int64_t cache_estimate_bytes(const CacheMetrics& cache);
// snapshot nodes x 50 + snapshot edges x 20.
int64_t snapshot_bytes(const DbStats& stats);
MemoryMetrics memory_metrics(int64_t delta_bytes, const CacheMetrics& cache, const DbStats& stats);

// ---- The snapshot ----------------------------------------------------------------------

// The replication block alone, as collect_database_metrics gives it: each role's status
// copied under the role's own mutex with no engine lock held (step 2 of the lock order).
ReplicationMetrics collect_replication_metrics(const Engine& db);
// Reads the engine afresh (see the lock order above). Never fails.
DatabaseMetrics collect_database_metrics(const Engine& db, WallClock clock = system_wall_clock);

}  // namespace zentoq::metrics
