// The records behind the statistics classes: snapshots of figures copied in by their
// producers (Database.stats, Database.cache_stats, Database.check), with the counts,
// rates and text forms the classes show. Free of the Python API (the object functions
// are defined with the classes in stats.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/text_format.h"

struct _object;
typedef struct _object PyObject;

namespace zentoq::bindings {

namespace detail {
inline int64_t wrapping_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
}  // namespace detail

// hits / (hits + misses) as a fraction; 0.0 when the (wrapping) sum is 0.
inline double hit_rate(int64_t hits, int64_t misses) {
  const int64_t total = detail::wrapping_add(hits, misses);
  if (total == 0) return 0.0;
  return static_cast<double>(hits) / static_cast<double>(total);
}

// Counters of the MVCC transaction manager and its collector (unsigned there, copied
// into these signed fields).
struct MvccStats {
  int64_t active_transactions = 0;
  int64_t min_active_ts = 0;
  int64_t versions_pruned = 0;
  int64_t gc_runs = 0;
  int64_t last_gc_time = 0;
  int64_t committed_writes_size = 0;
  int64_t committed_writes_pruned = 0;

  // Lists active transactions, collector passes and pruned versions only.
  std::string repr() const {
    return fmt::format("MvccStats(active_tx={}, gc_runs={}, versions_pruned={})", active_transactions, gc_runs,
                       versions_pruned);
  }

  static PyObject* create_object(MvccStats record);
};

struct CacheStats {
  int64_t property_cache_hits = 0;
  int64_t property_cache_misses = 0;
  int64_t property_cache_size = 0;
  int64_t traversal_cache_hits = 0;
  int64_t traversal_cache_misses = 0;
  int64_t traversal_cache_size = 0;
  int64_t query_cache_hits = 0;
  int64_t query_cache_misses = 0;
  int64_t query_cache_size = 0;

  std::string repr() const {
    return fmt::format("CacheStats(property_hits={}, traversal_hits={}, query_hits={})", property_cache_hits,
                       traversal_cache_hits, query_cache_hits);
  }

  static PyObject* create_object(CacheStats record);
};

struct CheckResult {
  bool valid = true;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  std::string repr() const {
    return fmt::format("CheckResult(valid={}, errors={}, warnings={})", text::bool_text(valid), errors.size(),
                       warnings.size());
  }

  static PyObject* create_object(CheckResult record);
};

struct DbStats {
  int64_t snapshot_gen = 0;
  int64_t snapshot_nodes = 0;
  int64_t snapshot_edges = 0;
  int64_t snapshot_max_node_id = 0;
  int64_t delta_nodes_created = 0;
  int64_t delta_nodes_deleted = 0;
  int64_t delta_edges_added = 0;
  int64_t delta_edges_deleted = 0;
  int64_t wal_segment = 0;
  int64_t wal_bytes = 0;
  bool recommend_compact = false;
  std::optional<MvccStats> mvcc_stats;  // present only with MVCC on

  // Snapshot plus delta, in wrapping signed arithmetic (may come out negative).
  int64_t node_count() const {
    return detail::wrapping_sub(detail::wrapping_add(snapshot_nodes, delta_nodes_created), delta_nodes_deleted);
  }
  int64_t edge_count() const {
    return detail::wrapping_sub(detail::wrapping_add(snapshot_edges, delta_edges_added), delta_edges_deleted);
  }

  std::string repr() const {
    return fmt::format("DbStats(nodes={}, edges={}, wal_bytes={}, recommend_compact={})", node_count(), edge_count(),
                       wal_bytes, text::bool_text(recommend_compact));
  }

  static PyObject* create_object(DbStats record);
};

}  // namespace zentoq::bindings
