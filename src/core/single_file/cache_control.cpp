// The cache-control operations that empty one cache of the manager at a time. Like the
// other cache operations (graph_write.cpp) they act only on a present, enabled manager,
// under the cache lock held exclusively for the one effect.
#include "core/single_file/single_file_db.h"

namespace zentoq {

void SingleFileDb::on_enabled_cache(void (CacheManager::*op)()) {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) ((*cache_).*op)();
}

void SingleFileDb::cache_clear_query() { on_enabled_cache(&CacheManager::clear_query_cache); }
void SingleFileDb::cache_clear_key() { on_enabled_cache(&CacheManager::clear_key_cache); }
void SingleFileDb::cache_clear_property() { on_enabled_cache(&CacheManager::clear_property_cache); }
void SingleFileDb::cache_clear_traversal() { on_enabled_cache(&CacheManager::clear_traversal_cache); }

}  // namespace zentoq
