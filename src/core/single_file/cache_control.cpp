// The engine side of the cache manager. Every operation but the statistics acts only on a
// present, enabled manager, under the cache lock held exclusively for the one effect.
#include "core/single_file/single_file_db.h"

namespace zentoq {

// The operation comes as a pointer to member, so the four clears that take no arguments share one
// lock and one check. An absent or disabled manager makes the call a silent no-op.
void SingleFileDb::on_enabled_cache(void (CacheManager::*op)()) {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) ((*cache_).*op)();
}

void SingleFileDb::cache_clear_query() { on_enabled_cache(&CacheManager::clear_query_cache); }
void SingleFileDb::cache_clear_key() { on_enabled_cache(&CacheManager::clear_key_cache); }
void SingleFileDb::cache_clear_property() { on_enabled_cache(&CacheManager::clear_property_cache); }
void SingleFileDb::cache_clear_traversal() { on_enabled_cache(&CacheManager::clear_traversal_cache); }

void SingleFileDb::cache_invalidate_node(uint64_t node_id) {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_node(node_id);
}

void SingleFileDb::cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_edge(src, etype, dst);
}

void SingleFileDb::cache_invalidate_key(std::string_view key) {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_key(key);
}

void SingleFileDb::cache_clear() {
  WriterLock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->clear();
}

void SingleFileDb::cache_reset_stats() {
  WriterLock lk(cache_mu_);
  // Only presence is tested, so the statistics of a disabled manager can be reset too.
  if (cache_) cache_->reset_stats();
}

std::optional<CacheStats> SingleFileDb::cache_stats() const {
  ReaderLock lk(cache_mu_);
  // An empty result means there is no manager at all; a disabled one still reports its statistics.
  if (!cache_) return std::nullopt;
  return cache_->stats();
}

bool SingleFileDb::cache_is_enabled() const {
  ReaderLock lk(cache_mu_);
  // False covers both an absent and a disabled manager. The answer may be outdated once the lock
  // is released, so the operations above test again under their own lock.
  return cache_ && cache_->is_enabled();
}

}  // namespace zentoq
