// Vector stores in a snapshot image: either whole stores ("VEC1" records in section 28,
// indexed by section 27; flag bit 6) or vector-valued node properties (sections 25 and
// 26; flag bit 5), from which stores are rebuilt. Every error here is
// DbError::InvalidSnapshot.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/snapshot/reader.h"
#include "vector/store/manifest.h"

namespace zentoq::vector {

// Where one property key's record lies inside section 28.
struct VectorStoreIndexEntry {
  uint32_t key_id = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const VectorStoreIndexEntry&) const = default;
};

using VectorStoreMap = std::map<uint32_t, VectorManifest>;
using LazyVectorStoreMap = std::map<uint32_t, VectorStoreIndexEntry>;

struct LoadedVectorStores {
  VectorStoreMap stores;
  LazyVectorStoreMap lazy;
};

namespace snapshot_vectors {

// By the snapshot's flags: bit 6, the index kept for loading on demand; else bit 5,
// every stored store, or, for an image without an index section (written without
// stores), the stores rebuilt from vector properties; else nothing. The rebuild skips
// a property vector its store cannot take (printing one
// "Warning: Skipped vector property while rebuilding vector stores: " line to standard
// error): a property never makes a snapshot unopenable.
Result<LoadedVectorStores> load(const Snapshot& snap);
Result<LazyVectorStoreMap> read_index(const Snapshot& snap);
Result<VectorManifest> read_store(const Snapshot& snap, uint32_t key_id, const VectorStoreIndexEntry& entry);
Result<std::vector<float>> read_vector(std::span<const uint8_t> offsets, std::span<const uint8_t> data, uint64_t index);

// The key's store, created with the engine's configuration and `dimensions` when the
// map has none; an existing store is returned whatever its dimensions.
VectorManifest& store_for_key(VectorStoreMap& stores, uint32_t key_id, uint64_t dimensions);
VectorManifest* find_store(VectorStoreMap& stores, uint32_t key_id);
const VectorManifest* find_store(const VectorStoreMap& stores, uint32_t key_id);
Result<uint64_t> wrap_insert_error(const std::expected<uint64_t, VectorError>& r, uint64_t node_id, uint32_t key_id);

// Sections 27 and 28 for the stores, in ascending key order, records back to back.
struct StoreSections {
  std::vector<uint8_t> index;
  std::vector<uint8_t> blob;
};
StoreSections write_sections(const VectorStoreMap& stores);

}  // namespace snapshot_vectors
}  // namespace zentoq::vector
