// The cache-control operations that empty one cache of the manager at a time. Like the
// other cache operations (graph_write.cpp) they act only on a present, enabled manager,
// under the cache lock held exclusively for the one effect.
#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace {

void on_enabled_cache(RankedSharedMutex& mu, std::optional<CacheManager>& cache, void (CacheManager::*op)()) {
  std::unique_lock lk(mu);
  if (cache && cache->is_enabled()) ((*cache).*op)();
}

}  // namespace

void SingleFileDb::cache_clear_query() { on_enabled_cache(cache_mu_, cache_, &CacheManager::clear_query_cache); }
void SingleFileDb::cache_clear_key() { on_enabled_cache(cache_mu_, cache_, &CacheManager::clear_key_cache); }
void SingleFileDb::cache_clear_property() { on_enabled_cache(cache_mu_, cache_, &CacheManager::clear_property_cache); }
void SingleFileDb::cache_clear_traversal() {
  on_enabled_cache(cache_mu_, cache_, &CacheManager::clear_traversal_cache);
}

}  // namespace zentoq
