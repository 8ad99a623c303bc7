// EngineCache: the engine's side of the cache manager (cache/cache_manager.h), present
// only when the engine was opened with the `cache` option.
//
// One lock, the cache lock (rank 16 of util/lock_rank.h: inside the delta lock, around
// no other engine lock). Every operation but the statistics acts only on a present,
// enabled manager, under the lock held exclusively for the one effect.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cache/cache_manager.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class EngineCache {
 public:
  explicit EngineCache(std::optional<CacheManager> manager) : manager_(std::move(manager)) {}
  EngineCache(const EngineCache&) = delete;
  EngineCache& operator=(const EngineCache&) = delete;

  void invalidate_node(uint64_t node_id) {
    if_enabled([&](CacheManager& c) { c.invalidate_node(node_id); });
  }
  void invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
    if_enabled([&](CacheManager& c) { c.invalidate_edge(src, etype, dst); });
  }
  void invalidate_key(std::string_view key) {
    if_enabled([&](CacheManager& c) { c.invalidate_key(key); });
  }
  void clear() {
    if_enabled([](CacheManager& c) { c.clear(); });
  }
  // Each empties one cache and zeroes its counters.
  void clear_query() {
    if_enabled([](CacheManager& c) { c.clear_query_cache(); });
  }
  void clear_key() {
    if_enabled([](CacheManager& c) { c.clear_key_cache(); });
  }
  void clear_property() {
    if_enabled([](CacheManager& c) { c.clear_property_cache(); });
  }
  void clear_traversal() {
    if_enabled([](CacheManager& c) { c.clear_traversal_cache(); });
  }
  // Also on a disabled manager.
  void reset_stats() {
    WriterLock lk(mu_);
    if (manager_) manager_->reset_stats();
  }
  std::optional<CacheStats> stats() const {
    ReaderLock lk(mu_);
    if (!manager_) return std::nullopt;
    return manager_->stats();
  }
  bool is_enabled() const {
    ReaderLock lk(mu_);
    return manager_ && manager_->is_enabled();
  }

  // f(CacheManager&) under the lock held exclusively, when the manager is present and
  // enabled.
  template <typename F>
  void if_enabled(F&& f) {
    WriterLock lk(mu_);
    if (manager_ && manager_->is_enabled()) std::forward<F>(f)(*manager_);
  }
  // Test hook: f(CacheManager*) under the lock held exclusively; null without a manager.
  template <typename F>
  void TEST_with(F&& f) {
    WriterLock lk(mu_);
    std::forward<F>(f)(manager_ ? &*manager_ : static_cast<CacheManager*>(nullptr));
  }

 private:
  mutable RankedSharedMutex mu_{LockRank::Cache};
  std::optional<CacheManager> manager_ GUARDED_BY(mu_);
};

}  // namespace zentoq
