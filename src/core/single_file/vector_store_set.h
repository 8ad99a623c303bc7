// VectorStoreSet: the engine's per-key vector stores (vector/store/manifest.h), loaded
// on demand from the image, and the lengths commits have claimed for keys without a
// store yet.
//
// States of a key: absent, lazy (its index entry waits in the lazy map) or loaded (in
// the store map). A lazy store moves to loaded when first used and never back; one that
// cannot be read stays lazy, so that its bytes are never replaced by an empty store.
//
// The loaded stores hold exactly the committed vectors: a node's deletion removes its
// vectors from them when it commits (or is replayed), so an id deleted and made again
// has only the vectors set since. A lazy store still holds the image's vectors; the ids
// deleted since the image are kept while any store is lazy, and removed from each store
// as it loads.
//
// Locks, in the engine's rank order (util/lock_rank.h):
//   17. stores_mu_  the loaded stores and the ids deleted since the image: taken inside
//                   the commit lock for a commit's check and inside the delta lock for a
//                   merge or a read; never around the snapshot lock, which loading a
//                   lazy store takes after letting it go
//   18. lazy_mu_    the stores still packed in the image; taken alone, or inside
//                   stores_mu_ where both maps change together (a loaded store's
//                   install, replace)
//   21. claims_mu_  a leaf, taken inside the commit lock
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/delta/delta_state.h"
#include "util/ranked_mutex.h"
#include "vector/store/snapshot_vectors.h"

namespace zentoq {

struct SnapshotBuildInput;

class VectorStoreSet {
 public:
  // Reads the store of `key_id` out of the current image, for the index entry the lazy map
  // holds; called with none of this set's locks held.
  using StoreReader =
      std::function<Result<vector::VectorManifest>(uint32_t key_id, const vector::VectorStoreIndexEntry&)>;

  explicit VectorStoreSet(StoreReader read_store) : read_store_(std::move(read_store)) {}
  VectorStoreSet(const VectorStoreSet&) = delete;
  VectorStoreSet& operator=(const VectorStoreSet&) = delete;

  // Moves the key's store from lazy to loaded. A store that cannot be read stays lazy
  // and fails again next time; a key with no store is no error.
  Status ensure_loaded(uint32_t key_id) const;
  // f(const vector::VectorStoreMap&) under the loaded stores' read lock.
  template <typename F>
  decltype(auto) read(F&& f) const {
    ReaderLock lk(stores_mu_);
    return std::forward<F>(f)(std::as_const(stores_));
  }
  // The keys whose stores are still packed in the image, ascending.
  std::vector<uint32_t> lazy_keys() const;

  // A commit's check, under the engine's commit lock before the Commit record: loads the
  // store of every key `writes` touches and checks each pending vector against its
  // key's store or the length an earlier commit has claimed, claiming the length of a
  // key without either (the keys claimed go to `claimed`).
  Status check_writes(const DeltaState::VectorMap& writes, std::vector<uint32_t>& claimed);
  void release_claims(std::span<const uint32_t> keys);
  // The merge of a committed transaction (inside the delta lock): the vectors of the
  // nodes it deleted removed (those it made again among them), then its vector writes,
  // which its pending delta keeps only from each node's last deletion on. A write whose
  // store cannot be loaded or refuses it is a warning on stderr.
  void apply_writes(const DeltaState::VectorMap& writes, const DeltaState::NodeSet& deleted_nodes);

  // At open: the stores of the image (null: none) without the vectors of the nodes the
  // replay deleted (`deleted`, the delta's deleted nodes), then the vector writes replay
  // put into the delta, and an empty store of the given length for each key of `lengths`
  // still without one.
  Status open(const Snapshot* image, const DeltaState::VectorMap& replayed, const DeltaState::NodeSet& deleted,
              const std::unordered_map<uint32_t, uint64_t>& lengths);
  // After the image was replaced: both maps as `loaded` has them; `deleted` are the ids
  // deleted since that image (the delta's deleted nodes).
  void replace(vector::LoadedVectorStores loaded, const DeltaState::NodeSet& deleted);
  // Every lazy store loaded (the first failure is returned).
  Status load_all() const;
  // A checkpoint's part: every store loaded, the vectors of `deleted` nodes removed, and
  // the stores written as the image's vector-store sections into `in`.
  Status write_sections(std::span<const uint64_t> deleted, SnapshotBuildInput& in) const;

 private:
  const StoreReader read_store_;
  mutable RankedSharedMutex stores_mu_{LockRank::VectorStores};
  mutable vector::VectorStoreMap stores_ GUARDED_BY(stores_mu_);
  // How many stores were lazy at the last replace, less those loaded since; while any
  // is, the ids deleted since the image, which each lazy store loses as it loads.
  mutable size_t lazy_left_ GUARDED_BY(stores_mu_) = 0;
  mutable DeltaState::NodeSet gone_since_image_ GUARDED_BY(stores_mu_);
  mutable RankedSharedMutex lazy_mu_{LockRank::LazyVectorStores};
  mutable vector::LazyVectorStoreMap lazy_ GUARDED_BY(lazy_mu_);
  // Counts the replaces: a load installs what it read only when no replace came between
  // its lookup of the entry and the install.
  mutable uint64_t lazy_generation_ GUARDED_BY(lazy_mu_) = 0;
  // Lengths claimed by commits whose Commit record is written but whose vectors have not
  // reached a store yet (key id -> dimensions).
  RankedMutex claims_mu_{LockRank::VectorClaims};
  std::unordered_map<uint32_t, uint64_t> claims_ GUARDED_BY(claims_mu_);
};

}  // namespace zentoq
