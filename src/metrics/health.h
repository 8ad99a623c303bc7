// The health check: a short fixed list of checks over an open engine, in this order:
//   database_open     always passes: "Database handle is valid"
//   delta_size        created + deleted + modified nodes + the nodes with added out-edges
//                     + the nodes with added in-edges (map entries, not edges) < 100 000
//   cache_efficiency  only with a cache manager: property + traversal hits over their
//                     lookups (the query cache is left out); passes with no lookups, with
//                     fewer than 100, or with a ratio above 0.5
//   write_access      only on a read-only engine: passes, "Database is read-only"
// Healthy when every entry passed.
//
// Locks: the delta lock (shared) while the delta's sizes are copied, then the cache lock
// (shared) while the counters are copied, each alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zentoq {
class Engine;
}

namespace zentoq::metrics {

struct HealthCheckEntry {
  std::string name;
  bool passed = false;
  std::string message;
  friend bool operator==(const HealthCheckEntry&, const HealthCheckEntry&) = default;
};

struct HealthCheckResult {
  bool healthy = true;
  std::vector<HealthCheckEntry> checks;
};

inline constexpr uint64_t kDeltaSizeLimit = 100'000;
inline constexpr uint64_t kCacheMinLookups = 100;

HealthCheckEntry delta_size_check(uint64_t entries);
// The property and traversal counters only.
HealthCheckEntry cache_efficiency_check(uint64_t property_hits, uint64_t property_misses, uint64_t traversal_hits,
                                        uint64_t traversal_misses);

// Never fails.
HealthCheckResult run_health_checks(const Engine& db);

}  // namespace zentoq::metrics
