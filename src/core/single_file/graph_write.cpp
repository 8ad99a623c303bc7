// The engine's single-change writers. Each: take the calling thread's write transaction,
// log the record (into the WAL at once, or into the transaction's buffer for a bulk
// load), record the change in the pending delta, add its MVCC write keys, then
// invalidate what the caches may hold for it (outside bulk loads, which record no keys
// and whose commit clears every cache).
#include <memory>

#include "core/single_file/graph_ops_payload.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

using graph_ops::PayloadScratch;

Result<uint64_t> SingleFileDb::create_node(std::optional<std::string_view> key) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  // Drawn before logging and never given back, also when the write fails.
  ZQ_TRY_ASSIGN(const uint64_t id, draw_node_id());
  ZQ_TRY(log_created_node(w, id, key));
  return id;
}

Status SingleFileDb::add_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  PayloadScratch scratch;
  record::encode_edge(scratch.bytes(), record::EdgeTriple{src, etype, dst});
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::AddEdge, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.add_edge(src, etype, dst);
  }
  mvcc_record_writes(*w.tx,
                     {mvcc::ConflictKey::edge(src, etype, dst), mvcc::ConflictKey::neighbors_out(src, std::nullopt),
                      mvcc::ConflictKey::neighbors_in(dst, std::nullopt), mvcc::ConflictKey::neighbors_out(src, etype),
                      mvcc::ConflictKey::neighbors_in(dst, etype)});
  if (!w.tx->bulk) cache_invalidate_edge(src, etype, dst);
  return {};
}

Status SingleFileDb::set_node_prop(uint64_t node_id, uint32_t key_id, PropertyValue value) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  PayloadScratch scratch;
  record::encode_set_node_prop(scratch.bytes(), node_id, key_id, value);
  ZQ_TRY(log_tx_record(*w.tx, WalRecordType::SetNodeProp, scratch.bytes()));
  {
    std::lock_guard tl(w.tx->mu);
    w.tx->pending.set_node_prop(node_id, key_id, std::make_shared<const PropertyValue>(std::move(value)));
  }
  mvcc_record_writes(*w.tx, {mvcc::ConflictKey::node_prop(node_id, key_id)});
  if (!w.tx->bulk) cache_invalidate_node(node_id);
  return {};
}

Result<uint32_t> SingleFileDb::define_label(std::string_view name) {
  ZQ_TRY(require_write_tx());
  // A name, once known, is never forgotten nor its id reused, even when the caller's
  // transaction rolls back: it is committed at once in a transaction of its own, as
  // every get-or-create is. Logged inside the caller's transaction, a rollback would
  // leave the name known in memory but gone after a reopen.
  return get_or_create_label(name);
}

// ---- Engine side of the cache manager ----

void SingleFileDb::cache_invalidate_node(uint64_t node_id) {
  std::unique_lock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_node(node_id);
}

void SingleFileDb::cache_invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  std::unique_lock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_edge(src, etype, dst);
}

void SingleFileDb::cache_invalidate_key(std::string_view key) {
  std::unique_lock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->invalidate_key(key);
}

void SingleFileDb::cache_clear() {
  std::unique_lock lk(cache_mu_);
  if (cache_ && cache_->is_enabled()) cache_->clear();
}

void SingleFileDb::cache_reset_stats() {
  std::unique_lock lk(cache_mu_);
  if (cache_) cache_->reset_stats();
}

std::optional<CacheStats> SingleFileDb::cache_stats() const {
  std::shared_lock lk(cache_mu_);
  if (!cache_) return std::nullopt;
  return cache_->stats();
}

bool SingleFileDb::cache_is_enabled() const {
  std::shared_lock lk(cache_mu_);
  return cache_ && cache_->is_enabled();
}

}  // namespace zentoq
