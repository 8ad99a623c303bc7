// The node vector operations. A transaction's vector writes live in its pending delta
// ((node, key) -> vector, or null for a delete) and reach the stores at commit; reads see
// the calling thread's pending writes, then the committed delta's deleted nodes, then the
// stores. Nothing checks that the node exists, and vector writes record no MVCC key.
//
// A node's deletion takes its vectors with it, in the pending delta (its entries go) and
// in the stores at commit; an id deleted and made again has only the vectors set since.
// A vector written to an id while it is deleted is kept but reads as absent until the id
// is made again.
#include <mutex>
#include <shared_mutex>

#include "core/single_file/log_and_stage.h"
#include "core/single_file/vector_store_set.h"

namespace zentoq {

namespace {

// What the calling thread's pending writes say about (node, key_id): nothing, or an answer
// (null for a delete, a node the transaction deleted, or one it deleted and made again
// without setting this vector since). A node the transaction made and deleted counts as
// deleted too: its commit drops the id's stored vectors (apply_writes), so the
// transaction must not read them meanwhile.
std::optional<vector::SharedVector> pending_answer(const TxState& tx, uint64_t node, uint32_t key_id) {
  MutexLock tl(tx.mu);
  const DeltaState& pending = tx.pending;
  if (pending.node_deleted(node)) return vector::SharedVector{};
  const auto& writes = pending.node_vectors();
  if (auto it = writes.find(NodeVectorKey{node, key_id}); it != writes.end()) return it->second;
  if (pending.drops_lower_vectors(node)) return vector::SharedVector{};
  return std::nullopt;
}

// Tracks how many pending entries of a key hold a vector, and of what length.
void count_pending(StagedTx& tx, uint32_t key_id, const std::optional<SharedVector>& replaced,
                   const SharedVector& added) {
  auto& lengths = tx.pending_vector_lengths;
  if (replaced && *replaced) {
    auto it = lengths.find(key_id);
    if (it != lengths.end() && --it->second.second == 0) lengths.erase(it);
  }
  if (added) {
    auto [it, inserted] = lengths.try_emplace(key_id, added->size(), 0);
    it->second.second += 1;
  }
}

}  // namespace

Status SingleFileDb::set_node_vector(uint64_t node_id, uint32_t key_id, std::span<const float> values) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  ZQ_TRY(ensure_vector_store_loaded(key_id));
  if (auto stored = vector_stores_->read([&](const vector::VectorStoreMap& stores) -> std::optional<uint64_t> {
        const auto* store = vector::snapshot_vectors::find_store(stores, key_id);
        if (!store) return std::nullopt;
        return store->config.dimensions;
      });
      stored && *stored != values.size()) {
    return fail(DbError::vector_dimension_mismatch(*stored, values.size()));
  }
  {
    MutexLock tl(w.tx->mu);
    auto& lengths = w.tx->pending_vector_lengths;
    if (auto it = lengths.find(key_id); it != lengths.end() && it->second.first != values.size()) {
      // The count can be stale when a node deletion dropped pending entries: confirm.
      bool held = false;
      for (const auto& [nk, vec] : w.tx->pending.node_vectors()) held = held || (nk.key_id == key_id && vec);
      if (held) return fail(DbError::vector_dimension_mismatch(it->second.first, values.size()));
      lengths.erase(it);
    }
  }
  if (auto err = vector::validate(values)) return fail(DbError::invalid_query(err->to_string()));
  return log_and_stage(
      *w.tx, WalRecordType::SetNodeVector, write_step::encoded<record::encode_set_node_vector>(node_id, key_id, values),
      [&](StagedTx& tx) {
        auto shared = std::make_shared<const std::vector<float>>(values.begin(), values.end());
        count_pending(tx, key_id, tx.pending.set_node_vector(node_id, key_id, shared), shared);
      },
      write_step::kNoKeys, write_step::kNoInvalidation);
}

Status SingleFileDb::delete_node_vector(uint64_t node_id, uint32_t key_id) {
  ZQ_TRY_ASSIGN(WriteTx w, require_write_tx());
  return log_and_stage(
      *w.tx, WalRecordType::DelNodeVector, write_step::encoded<record::encode_node_key>(node_id, key_id),
      [&](StagedTx& tx) { count_pending(tx, key_id, tx.pending.set_node_vector(node_id, key_id, nullptr), nullptr); },
      write_step::kNoKeys, write_step::kNoInvalidation);
}

std::optional<vector::SharedVector> SingleFileDb::get_node_vector(uint64_t node_id, uint32_t key_id) const {
  if (auto tx = current_tx()) {
    if (auto answer = pending_answer(*tx, node_id, key_id)) {
      if (!*answer) return std::nullopt;
      return *answer;
    }
  }
  ReaderLock dl(delta_mu_);
  if (delta_.node_deleted(node_id)) return std::nullopt;
  if (!ensure_vector_store_loaded(key_id)) return std::nullopt;
  return vector_stores_->read([&](const vector::VectorStoreMap& stores) -> std::optional<vector::SharedVector> {
    const auto* store = vector::snapshot_vectors::find_store(stores, key_id);
    if (!store) return std::nullopt;
    auto v = store->vector_for_node(node_id);
    if (!v) return std::nullopt;
    return std::make_shared<const std::vector<float>>(std::move(*v));
  });
}

bool SingleFileDb::has_node_vector(uint64_t node_id, uint32_t key_id) const {
  if (auto tx = current_tx()) {
    if (auto answer = pending_answer(*tx, node_id, key_id)) return *answer != nullptr;
  }
  ReaderLock dl(delta_mu_);
  if (delta_.node_deleted(node_id)) return false;
  if (!ensure_vector_store_loaded(key_id)) return false;
  return vector_stores_->read([&](const vector::VectorStoreMap& stores) {
    const auto* store = vector::snapshot_vectors::find_store(stores, key_id);
    return store && store->has_node(node_id);
  });
}

Result<vector::VectorManifest> SingleFileDb::read_vector_store(uint32_t key_id,
                                                               const vector::VectorStoreIndexEntry& entry) const {
  ReaderLock sl(snapshot_mu_);
  if (!snapshot_) return fail(DbError::internal("lazy vector-store entry present without loaded snapshot"));
  return vector::snapshot_vectors::read_store(*snapshot_, key_id, entry);
}

Status SingleFileDb::reload_vector_stores() {
  vector::LoadedVectorStores loaded;
  {
    ReaderLock sl(snapshot_mu_);
    if (snapshot_) {
      ZQ_TRY_ASSIGN(loaded, vector::snapshot_vectors::load(*snapshot_));
    }
  }
  ReaderLock dl(delta_mu_);
  vector_stores_->replace(std::move(loaded), delta_.deleted_nodes());
  return {};
}

}  // namespace zentoq
