// The engine's vector stores: loading on demand, the checks and the merge of a commit's
// vector writes, the stores at open and their part of a checkpoint.
//
// States of a key: absent, lazy (its index entry waits in lazy_vector_stores_) or loaded
// (in vector_stores_). A lazy store moves to loaded when first used and never back; one
// that cannot be read stays lazy, so that its bytes are never replaced by an empty store.
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "core/snapshot/format.h"

namespace zentoq {

namespace sv = vector::snapshot_vectors;

Status SingleFileDb::ensure_vector_store_loaded(uint32_t key) const {
  {
    ReaderLock lk(vector_stores_mu_);
    if (vector_stores_.contains(key)) return {};
  }
  vector::VectorStoreIndexEntry entry;
  {
    ReaderLock lk(lazy_vector_stores_mu_);
    auto it = lazy_vector_stores_.find(key);
    if (it == lazy_vector_stores_.end()) return {};
    entry = it->second;
  }
  Result<vector::VectorManifest> store = [&]() -> Result<vector::VectorManifest> {
    ReaderLock sl(snapshot_mu_);
    if (!snapshot_) return fail(DbError::internal("lazy vector-store entry present without loaded snapshot"));
    return sv::read_store(*snapshot_, key, entry);
  }();
  if (!store) return fail(std::move(store).error());
  {
    // Another thread may have loaded it meanwhile: the first insertion wins.
    WriterLock lk(vector_stores_mu_);
    vector_stores_.try_emplace(key, std::move(*store));
  }
  WriterLock lk(lazy_vector_stores_mu_);
  lazy_vector_stores_.erase(key);
  return {};
}

std::vector<uint32_t> SingleFileDb::lazy_vector_store_keys() const {
  ReaderLock lk(lazy_vector_stores_mu_);
  std::vector<uint32_t> keys;
  for (const auto& [key, entry] : lazy_vector_stores_) keys.push_back(key);
  return keys;
}

Status SingleFileDb::check_vector_writes(const DeltaState::VectorMap& writes, std::vector<uint32_t>& claimed) {
  // Deletes need their store too: a delete skipped because its store could not be read
  // would leave the vector in place once the store loads again.
  std::unordered_set<uint32_t> loaded;
  for (const auto& [nk, vec] : writes) {
    if (loaded.insert(nk.key).second) ZQ_TRY(ensure_vector_store_loaded(nk.key));
  }
  // Per key: the length its store or an earlier commit fixes, and whether its store is
  // one that cannot take a vector (row_group_size 0).
  std::unordered_map<uint32_t, std::pair<uint64_t, bool>> expected;
  for (const auto& [nk, vec] : writes) {
    if (!vec) continue;
    const uint64_t got = vec->size();
    auto it = expected.find(nk.key);
    if (it == expected.end()) {
      std::optional<std::pair<uint64_t, bool>> found;
      {
        ReaderLock lk(vector_stores_mu_);
        if (const auto* store = sv::find_store(vector_stores_, nk.key)) {
          found.emplace(store->config.dimensions, store->config.row_group_size == 0);
        }
      }
      if (!found) {
        MutexLock cl(vector_claims_mu_);
        auto [claim, inserted] = vector_claims_.try_emplace(nk.key, got);
        if (inserted) claimed.push_back(nk.key);
        found.emplace(claim->second, false);
      }
      it = expected.emplace(nk.key, *found).first;
    }
    if (it->second.first != got) return fail(DbError::vector_dimension_mismatch(it->second.first, got));
    if (it->second.second) {
      return fail(DbError::internal(
          fmt::format("Failed to apply vector insert during commit for node {} (prop {}): {}", nk.node, nk.key,
                      vector::VectorError::invariant_violation("row_group_size is 0").to_string())));
    }
  }
  return {};
}

void SingleFileDb::release_vector_claims(std::span<const uint32_t> keys) {
  if (keys.empty()) return;
  MutexLock cl(vector_claims_mu_);
  for (uint32_t k : keys) vector_claims_.erase(k);
}

void SingleFileDb::apply_vector_writes(const DeltaState::VectorMap& writes, const DeltaState::NodeSet& deleted_nodes) {
  if (!deleted_nodes.empty()) {
    WriterLock lk(vector_stores_mu_);
    for (auto& [key, store] : vector_stores_) {
      for (uint64_t id : deleted_nodes) store.delete_node(id);
    }
  }
  if (writes.empty()) return;
  std::vector<uint32_t> keys;
  for (const auto& [nk, vec] : writes) {
    // Loaded by the commit's check; a failure here leaves the write unapplied.
    if (auto st = ensure_vector_store_loaded(nk.key); !st) {
      std::fputs(fmt::format("Warning: Failed to apply vector write during commit for node {} (prop {}): {}\n", nk.node,
                             nk.key, st.error().to_string())
                     .c_str(),
                 stderr);
    }
  }
  {
    WriterLock lk(vector_stores_mu_);
    for (const auto& [nk, vec] : writes) {
      if (vec) {
        auto& store = sv::store_for_key(vector_stores_, nk.key, vec->size());
        keys.push_back(nk.key);
        if (auto r = store.insert(nk.node, *vec); !r) {
          std::fputs(fmt::format("Warning: Failed to apply vector insert during commit for node {} (prop {}): {}\n",
                                 nk.node, nk.key, r.error().to_string())
                         .c_str(),
                     stderr);
        }
      } else if (auto* store = sv::find_store(vector_stores_, nk.key)) {
        store->delete_node(nk.node);
      }
    }
  }
  release_vector_claims(keys);
}

Status SingleFileDb::open_vector_stores() {
  vector::LoadedVectorStores loaded;
  const Snapshot* snap = snapshot_.get();
  if (snap && (snap->flags() & (snapshot_format::kFlagVectorValues | snapshot_format::kFlagVectorStores))) {
    ZQ_TRY_ASSIGN(loaded, sv::load(*snap));
  }
  for (const auto& [nk, vec] : delta_.node_vectors()) {
    if (snap && !loaded.stores.contains(nk.key)) {
      if (auto it = loaded.lazy.find(nk.key); it != loaded.lazy.end()) {
        const auto entry = it->second;
        loaded.lazy.erase(it);
        ZQ_TRY_ASSIGN(auto store, sv::read_store(*snap, nk.key, entry));
        loaded.stores.emplace(nk.key, std::move(store));
      }
    }
    if (vec) {
      auto& store = sv::store_for_key(loaded.stores, nk.key, vec->size());
      if (auto r = store.insert(nk.node, *vec); !r) {
        return fail(DbError::invalid_wal(
            fmt::format("Failed to apply vector insert during WAL replay for node {} (prop {}): {}", nk.node, nk.key,
                        r.error().to_string())));
      }
    } else if (auto* store = sv::find_store(loaded.stores, nk.key)) {
      store->delete_node(nk.node);
    }
  }
  vector_stores_ = std::move(loaded.stores);
  lazy_vector_stores_ = std::move(loaded.lazy);
  return {};
}

Status SingleFileDb::reload_vector_stores() {
  vector::LoadedVectorStores loaded;
  {
    ReaderLock sl(snapshot_mu_);
    if (snapshot_) {
      ZQ_TRY_ASSIGN(loaded, sv::load(*snapshot_));
    }
  }
  {
    WriterLock lk(vector_stores_mu_);
    vector_stores_ = std::move(loaded.stores);
  }
  WriterLock lk(lazy_vector_stores_mu_);
  lazy_vector_stores_ = std::move(loaded.lazy);
  return {};
}

Status SingleFileDb::collect_vector_stores(SnapshotBuildInput& in) const {
  for (uint32_t key : lazy_vector_store_keys()) ZQ_TRY(ensure_vector_store_loaded(key));
  std::vector<uint64_t> deleted;
  {
    ReaderLock dl(delta_mu_);
    for (uint64_t id : delta_.deleted_nodes()) {
      if (delta_.node_deleted(id)) deleted.push_back(id);
    }
  }
  if (!deleted.empty()) {
    // A deleted node's vector goes with it: the image no longer answers for it.
    WriterLock lk(vector_stores_mu_);
    for (auto& [key, store] : vector_stores_) {
      for (uint64_t id : deleted) store.delete_node(id);
    }
  }
  ReaderLock lk(vector_stores_mu_);
  if (vector_stores_.empty()) return {};
  auto sections = sv::write_sections(vector_stores_);
  in.vector_store_index = std::move(sections.index);
  in.vector_store_blob = std::move(sections.blob);
  return {};
}

}  // namespace zentoq
