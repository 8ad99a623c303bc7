// The value types the delta is built from: edge ends and keys, node records, property
// maps, shared vectors, and the hashing used for composite keys.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/value/edge_types.h"
#include "base/value/property_value.h"
#include "core/delta/flat_containers.h"
#include "platform/big_array.h"

namespace zentoq {

inline uint64_t hash_combine(uint64_t seed, uint64_t v) { return hash_mix(seed ^ hash_mix(v)); }

using EdgeSet = BlockedSortedSet<EdgeEnd>;

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const {
    return static_cast<size_t>(hash_combine(hash_combine(hash_mix(k.src), k.etype), k.dst));
  }
};

// One add_edge (add) or delete_edge (not add) for DeltaState::apply_edge_ops, which
// takes a list of them in the order they were made.
struct EdgeOp {
  uint64_t src = 0;
  uint64_t dst = 0;
  uint32_t etype = 0;
  bool add = true;
};
using EdgeOpList = BigVector<EdgeOp>;

// Edge additions read where they lie (a bulk load's log records): `count` entries of
// kPackedEdgeBytes each, u64 source, u32 edge type, u64 destination, little-endian.
struct PackedEdges {
  const uint8_t* data = nullptr;
  size_t count = 0;
};
inline constexpr size_t kPackedEdgeBytes = 20;

// (node id, property key id): the key of a node's vector entry.
struct NodeVectorKey {
  uint64_t node = 0;
  uint32_t key_id = 0;

  bool operator==(const NodeVectorKey&) const = default;
};

struct NodeVectorKeyHash {
  size_t operator()(const NodeVectorKey& k) const {
    return static_cast<size_t>(hash_combine(hash_mix(k.node), k.key_id));
  }
};

// Property key id -> value, in ascending key order. A null SharedValue is a tombstone: it
// deletes the value the lower layers hold for that key. Its array comes from the run
// arena during a bulk load.
using PropertyMap = SortedVecMap<SharedValue, RunAllocator<std::pair<uint32_t, SharedValue>>>;

// The shared form of a value going into `held` (the property map it joins, or null when
// there is none yet) under `key_id`. A value that takes a place no value held comes from
// the run arena inside a BulkScope (a load sets hundreds of thousands of small values,
// each a heap block of its own otherwise); a value that replaces one comes from the heap.
// Replaced values thus leave the arena's chunks only as many gaps as there were first
// values, and a long stream of updates to a few properties reuses heap blocks instead of
// pinning chunks with a few survivors.
inline SharedValue share_value(PropertyValue&& v, const PropertyMap* held, uint32_t key_id) {
  if (held != nullptr && held->contains(key_id)) return std::make_shared<const PropertyValue>(std::move(v));
  return std::allocate_shared<const PropertyValue>(RunAllocator<PropertyValue>(), std::move(v));
}

// An immutable vector shared between the delta and its readers. In the node-vector map a
// null pointer records that the vector was removed.
using SharedVector = std::shared_ptr<const std::vector<float>>;

// What a delta records about one node (created-nodes and modified-nodes maps).
struct NodeRecord {
  // Only a created node has a key; never the empty string (an empty key is no key).
  std::optional<std::string> key;
  SortedVecSet<uint32_t> labels_added;
  // Labels taken away from the node of a lower layer. Always empty for a created node,
  // which has nothing below it to take labels from.
  SortedVecSet<uint32_t> labels_removed;
  PropertyMap props;
};

}  // namespace zentoq
