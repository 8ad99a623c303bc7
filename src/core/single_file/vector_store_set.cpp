// The vector stores' loading on demand, a commit's check and merge of its vector writes,
// the stores at open and their part of a checkpoint.
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/single_file/vector_store_set.h"

#include "core/snapshot/format.h"
#include "core/snapshot/writer.h"

namespace zentoq {

namespace sv = vector::snapshot_vectors;

namespace {

// Removes the vectors of the `ids` nodes from the store, walking the smaller side.
void drop_nodes(vector::VectorManifest& store, const DeltaState::NodeSet& ids) {
  if (ids.size() <= store.node_to_vector.size()) {
    for (uint64_t id : ids) store.delete_node(id);
    return;
  }
  std::vector<uint64_t> held;
  for (const auto& [node, vid] : store.node_to_vector) {
    if (ids.contains(node)) held.push_back(node);
  }
  for (uint64_t id : held) store.delete_node(id);
}

}  // namespace

Status VectorStoreSet::ensure_loaded(uint32_t key_id) const {
  // The reader reads the current image. Should a checkpoint replace the image between
  // the entry's lookup and the read, the entry belongs to the old image and the read
  // decoded other bytes: such a read is dropped and the load starts again from the
  // entry the new image gives.
  for (;;) {
    {
      ReaderLock lk(stores_mu_);
      if (stores_.contains(key_id)) return {};
    }
    vector::VectorStoreIndexEntry entry;
    uint64_t generation = 0;
    {
      ReaderLock lk(lazy_mu_);
      auto it = lazy_.find(key_id);
      if (it == lazy_.end()) return {};
      entry = it->second;
      generation = lazy_generation_;
    }
    Result<vector::VectorManifest> store = read_store_(key_id, entry);
    // Both maps change together, as in replace: the store joins the loaded ones and its
    // entry leaves the lazy map at once, so that neither a replace nor another load
    // comes between them.
    WriterLock sl(stores_mu_);
    WriterLock ll(lazy_mu_);
    // Another thread loaded it meanwhile: the first insertion wins.
    if (stores_.contains(key_id)) return {};
    if (lazy_generation_ != generation) continue;
    if (!store) return fail(std::move(store).error());
    // The image's vectors of nodes deleted since go as the store joins the loaded ones,
    // under the lock a commit's deletions take.
    drop_nodes(*store, gone_since_image_);
    stores_.emplace(key_id, std::move(*store));
    if (lazy_left_ > 0 && --lazy_left_ == 0) DeltaState::NodeSet().swap(gone_since_image_);
    lazy_.erase(key_id);
    return {};
  }
}

std::vector<uint32_t> VectorStoreSet::lazy_keys() const {
  ReaderLock lk(lazy_mu_);
  std::vector<uint32_t> keys;
  for (const auto& [key_id, entry] : lazy_) keys.push_back(key_id);
  return keys;
}

Status VectorStoreSet::check_writes(const DeltaState::VectorMap& writes, std::vector<uint32_t>& claimed) {
  // Deletes need their store too: a delete skipped because its store could not be read
  // would leave the vector in place once the store loads again.
  std::unordered_set<uint32_t> loaded;
  for (const auto& [nk, vec] : writes) {
    if (loaded.insert(nk.key_id).second) ZQ_TRY(ensure_loaded(nk.key_id));
  }
  // Per key: the length its store or an earlier commit fixes, whether its store is one
  // that cannot take a vector (row_group_size 0), and the vector ids its store has left
  // (a key without a store gets a fresh one). Each is refused here, before the Commit
  // record, as the insert at apply would refuse it.
  struct Expected {
    uint64_t length = 0;
    bool no_rows = false;
    uint64_t ids_left = 0;
  };
  std::unordered_map<uint32_t, Expected> expected;
  for (const auto& [nk, vec] : writes) {
    if (!vec) continue;
    const uint64_t got = vec->size();
    auto it = expected.find(nk.key_id);
    if (it == expected.end()) {
      std::optional<Expected> found;
      {
        ReaderLock lk(stores_mu_);
        if (const auto* store = sv::find_store(stores_, nk.key_id)) {
          found.emplace(Expected{store->config.dimensions, store->config.row_group_size == 0, store->ids_left()});
        }
      }
      if (!found) {
        MutexLock cl(claims_mu_);
        auto [claim, inserted] = claims_.try_emplace(nk.key_id, got);
        if (inserted) claimed.push_back(nk.key_id);
        found.emplace(Expected{claim->second, false, std::numeric_limits<uint64_t>::max()});
      }
      it = expected.emplace(nk.key_id, *found).first;
    }
    if (it->second.length != got) return fail(DbError::vector_dimension_mismatch(it->second.length, got));
    const char* refusal = it->second.no_rows         ? "row_group_size is 0"
                          : it->second.ids_left == 0 ? "vector ids exhausted"
                                                     : nullptr;
    if (refusal != nullptr) {
      return fail(DbError::internal(fmt::format("Failed to apply vector insert during commit for node {} (prop {}): {}",
                                                nk.node, nk.key_id,
                                                vector::VectorError::invariant_violation(refusal).to_string())));
    }
    it->second.ids_left -= 1;
  }
  return {};
}

void VectorStoreSet::release_claims(std::span<const uint32_t> keys) {
  if (keys.empty()) return;
  MutexLock cl(claims_mu_);
  for (uint32_t k : keys) claims_.erase(k);
}

void VectorStoreSet::apply_writes(const DeltaState::VectorMap& writes, const DeltaState::NodeSet& deleted_nodes) {
  if (!deleted_nodes.empty()) {
    WriterLock lk(stores_mu_);
    for (auto& [key_id, store] : stores_) drop_nodes(store, deleted_nodes);
    if (lazy_left_ > 0) gone_since_image_.insert(deleted_nodes.begin(), deleted_nodes.end());
  }
  if (writes.empty()) return;
  std::vector<uint32_t> keys;
  for (const auto& [nk, vec] : writes) {
    // Loaded by the commit's check; a failure here leaves the write unapplied.
    if (auto st = ensure_loaded(nk.key_id); !st) {
      std::fputs(fmt::format("Warning: Failed to apply vector write during commit for node {} (prop {}): {}\n", nk.node,
                             nk.key_id, st.error().to_string())
                     .c_str(),
                 stderr);
    }
  }
  {
    WriterLock lk(stores_mu_);
    for (const auto& [nk, vec] : writes) {
      if (vec) {
        auto& store = sv::store_for_key(stores_, nk.key_id, vec->size());
        keys.push_back(nk.key_id);
        if (auto r = store.insert(nk.node, *vec); !r) {
          std::fputs(fmt::format("Warning: Failed to apply vector insert during commit for node {} (prop {}): {}\n",
                                 nk.node, nk.key_id, r.error().to_string())
                         .c_str(),
                     stderr);
        }
      } else if (auto* store = sv::find_store(stores_, nk.key_id)) {
        store->delete_node(nk.node);
      }
    }
  }
  release_claims(keys);
}

Status VectorStoreSet::open(const Snapshot* snap, const DeltaState::VectorMap& replayed,
                            const DeltaState::NodeSet& deleted, const std::unordered_map<uint32_t, uint64_t>& lengths) {
  vector::LoadedVectorStores loaded;
  if (snap && (snap->flags() & (snapshot_format::kFlagVectorValues | snapshot_format::kFlagVectorStores))) {
    ZQ_TRY_ASSIGN(loaded, sv::load(*snap));
  }
  for (const auto& [nk, vec] : replayed) {
    if (snap && !loaded.stores.contains(nk.key_id)) {
      if (auto it = loaded.lazy.find(nk.key_id); it != loaded.lazy.end()) {
        const auto entry = it->second;
        loaded.lazy.erase(it);
        ZQ_TRY_ASSIGN(auto store, sv::read_store(*snap, nk.key_id, entry));
        loaded.stores.emplace(nk.key_id, std::move(store));
      }
    }
  }
  // The nodes deleted since the image lose its vectors first; the replayed writes are
  // those made after each node's last deletion.
  for (auto& [key_id, store] : loaded.stores) drop_nodes(store, deleted);
  for (const auto& [nk, vec] : replayed) {
    if (vec) {
      auto& store = sv::store_for_key(loaded.stores, nk.key_id, vec->size());
      if (auto r = store.insert(nk.node, *vec); !r) {
        return fail(DbError::invalid_wal(
            fmt::format("Failed to apply vector insert during WAL replay for node {} (prop {}): {}", nk.node, nk.key_id,
                        r.error().to_string())));
      }
    } else if (auto* store = sv::find_store(loaded.stores, nk.key_id)) {
      store->delete_node(nk.node);
    }
  }
  // A key whose vectors the replayed commits set and then deleted (or took with their
  // nodes) keeps a store, empty, as the engine that made those commits kept it: its
  // length binds the key's next vectors after the reopen as it did before, and as it
  // does on a replica that applied the same commits. The last length set is the one the
  // engine's store had at the end.
  for (const auto& [key_id, length] : lengths) {
    if (length != 0 && !loaded.lazy.contains(key_id)) sv::store_for_key(loaded.stores, key_id, length);
  }
  replace(std::move(loaded), deleted);
  return {};
}

void VectorStoreSet::replace(vector::LoadedVectorStores loaded, const DeltaState::NodeSet& deleted) {
  WriterLock sl(stores_mu_);
  WriterLock ll(lazy_mu_);
  stores_ = std::move(loaded.stores);
  lazy_left_ = loaded.lazy.size();
  gone_since_image_.clear();
  if (lazy_left_ > 0) gone_since_image_ = deleted;
  lazy_ = std::move(loaded.lazy);
  ++lazy_generation_;
}

Status VectorStoreSet::load_all() const {
  for (uint32_t key_id : lazy_keys()) ZQ_TRY(ensure_loaded(key_id));
  return {};
}

Status VectorStoreSet::write_sections(std::span<const uint64_t> deleted, SnapshotBuildInput& in) const {
  ZQ_TRY(load_all());
  if (!deleted.empty()) {
    // A deleted node's vector goes with it: the image no longer answers for it.
    WriterLock lk(stores_mu_);
    for (auto& [key, store] : stores_) {
      for (uint64_t id : deleted) store.delete_node(id);
    }
  }
  ReaderLock lk(stores_mu_);
  if (stores_.empty()) return {};
  auto sections = sv::write_sections(stores_);
  in.vector_store_index = std::move(sections.index);
  in.vector_store_blob = std::move(sections.blob);
  return {};
}

}  // namespace zentoq
