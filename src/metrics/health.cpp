/*
 * Builds the health report of an open engine from its delta sizes and cache counters.
 * run_health_checks() gathers the numbers and leaves the verdicts to two functions that take plain
 * integers and so need no engine. Entries are appended in a fixed order, and the overall result is
 * derived from them at the end.
 */
#include "metrics/health.h"

#include <fmt/format.h>

#include "cache/cache_manager.h"
#include "core/single_file/engine.h"
#include "util/text_format.h"

namespace zentoq::metrics {

HealthCheckEntry delta_size_check(uint64_t n) {
  // The limit itself fails: 99999 entries pass, 100000 do not.
  if (n >= kDeltaSizeLimit) {
    return {"delta_size", false, fmt::format("Delta is large ({} entries) - consider checkpointing", n)};
  }
  return {"delta_size", true, fmt::format("Delta size is reasonable ({} entries)", n)};
}

HealthCheckEntry cache_efficiency_check(uint64_t property_hits, uint64_t property_misses, uint64_t traversal_hits,
                                        uint64_t traversal_misses) {
  const uint64_t hits = property_hits + traversal_hits;
  const uint64_t lookups = hits + property_misses + traversal_misses;
  const double ratio = lookups == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(lookups);
  // Small samples pass whatever their ratio: 10 hits in 99 lookups pass, while 50 in 100 fail,
  // since the ratio must exceed 0.5.
  const bool passed = lookups == 0 || ratio > 0.5 || lookups < kCacheMinLookups;
  const std::string percent = text::float_fixed(ratio * 100.0, 1);
  if (passed) return {"cache_efficiency", true, fmt::format("Cache hit rate: {}%", percent)};
  return {"cache_efficiency", false, fmt::format("Low cache hit rate: {}% - consider adjusting cache size", percent)};
}

HealthCheckResult run_health_checks(const Engine& db) {
  HealthCheckResult r;
  r.checks.push_back({"database_open", true, "Database handle is valid"});
  const DeltaSizes d = db.delta_sizes(false);
  r.checks.push_back(
      delta_size_check(d.created_nodes + d.deleted_nodes + d.modified_nodes + d.out_added_nodes + d.in_added_nodes));
  if (const std::optional<CacheStats> c = db.cache_stats()) {
    r.checks.push_back(
        cache_efficiency_check(c->property.hits, c->property.misses, c->traversal.hits, c->traversal.misses));
  }
  if (db.is_read_only()) r.checks.push_back({"write_access", true, "Database is read-only"});
  // Runs after the last entry is added, so that no check is missed; one failed entry makes the
  // result unhealthy.
  for (const HealthCheckEntry& e : r.checks) r.healthy = r.healthy && e.passed;
  return r;
}

}  // namespace zentoq::metrics
