// Small state queries of the engine object, and the engine's operations that one
// component answers alone.
#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/engine_cache.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/name_registry.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/vector_store_set.h"

namespace zentoq {

// Asks the log for the header on each call, whereas the getters below that read settings_ return
// values fixed at open.
DbHeader SingleFileDb::header() const { return log_->read_header(); }

// The fill is computed under the WAL mutex, so no append can move the WAL halfway through. The
// lock ends with the call, so the answer may be out of date when the caller acts on it. The bound
// is inclusive: a fill of exactly 0.5 with threshold 0.5 gives true.
bool SingleFileDb::should_checkpoint(double threshold) const {
  MutexLock lk(log_->wal_mu);
  return wal_fill(log_->wal()) >= threshold;
}

bool SingleFileDb::TEST_has_snapshot() const {
  ReaderLock lk(snapshot_mu_);
  return snapshot_ != nullptr;
}

CheckpointState SingleFileDb::TEST_checkpoint_state() const { return checkpoint_->state(); }

// A reference into settings_, as with located_path, so it must not outlive the engine.
const std::string& SingleFileDb::path() const { return settings_->path; }
const std::string& SingleFileDb::located_path() const { return settings_->located; }
bool SingleFileDb::is_read_only() const { return settings_->read_only; }
bool SingleFileDb::TEST_mvcc_enabled() const { return settings_->mvcc_enabled; }
SyncMode SingleFileDb::sync_mode() const { return settings_->sync_mode; }
uint32_t SingleFileDb::page_size() const { return settings_->page_size; }

// All three conditions must hold: with the option on but SyncMode::Full, or with primary_ set, the
// answer is false.
bool SingleFileDb::uses_group_commit() const {
  return settings_->group_commit_enabled && settings_->sync_mode == SyncMode::Normal && !primary_;
}

// Labels, edge types and property keys have separate dictionaries, so an id is meaningful only in
// the one it came from.
std::optional<uint32_t> SingleFileDb::get_label_id(std::string_view name) const {
  return names_->labels().get_id(name);
}
std::optional<uint32_t> SingleFileDb::get_etype_id(std::string_view name) const {
  return names_->etypes().get_id(name);
}
std::optional<uint32_t> SingleFileDb::get_propkey_id(std::string_view name) const {
  return names_->propkeys().get_id(name);
}
std::optional<std::string> SingleFileDb::get_label_name(uint32_t id) const { return names_->labels().get_name(id); }
std::optional<std::string> SingleFileDb::get_etype_name(uint32_t id) const { return names_->etypes().get_name(id); }
std::optional<std::string> SingleFileDb::get_propkey_name(uint32_t id) const { return names_->propkeys().get_name(id); }
// Hands out the live dictionary rather than a copy, so changes made through it show in the lookups
// above.
SchemaDictionary& SingleFileDb::labels() { return names_->labels(); }
SchemaDictionary& SingleFileDb::etypes() { return names_->etypes(); }
SchemaDictionary& SingleFileDb::propkeys() { return names_->propkeys(); }

// Does nothing without an enabled manager, so callers need not test cache_is_enabled first.
void SingleFileDb::cache_invalidate_node(uint64_t node_id) { cache_->invalidate_node(node_id); }
void SingleFileDb::cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  cache_->invalidate_edge(src, etype, dst);
}
void SingleFileDb::cache_invalidate_key(std::string_view key) { cache_->invalidate_key(key); }
void SingleFileDb::cache_clear() { cache_->clear(); }
void SingleFileDb::cache_clear_query() { cache_->clear_query(); }
void SingleFileDb::cache_clear_key() { cache_->clear_key(); }
void SingleFileDb::cache_clear_property() { cache_->clear_property(); }
void SingleFileDb::cache_clear_traversal() { cache_->clear_traversal(); }
void SingleFileDb::cache_reset_stats() { cache_->reset_stats(); }
// Empty only when there is no manager; a disabled one still reports its counters.
std::optional<CacheStats> SingleFileDb::cache_stats() const { return cache_->stats(); }
bool SingleFileDb::cache_is_enabled() const { return cache_->is_enabled(); }

// Can be const because loading changes the set behind the pointer, not the engine object itself.
Status SingleFileDb::ensure_vector_store_loaded(uint32_t key_id) const { return vector_stores_->ensure_loaded(key_id); }
std::vector<uint32_t> SingleFileDb::lazy_vector_store_keys() const { return vector_stores_->lazy_keys(); }

}  // namespace zentoq
