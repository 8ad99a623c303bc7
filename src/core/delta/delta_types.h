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
#include <vector>

#include "core/value/property_value.h"

namespace zentoq {

// splitmix64 finaliser: spreads every input bit over the whole word, so composite keys
// built by combining ids hash well even when the ids are small and sequential.
inline uint64_t hash_mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline uint64_t hash_combine(uint64_t seed, uint64_t v) { return hash_mix(seed ^ hash_mix(v)); }

// One element of a node's ordered edge set: the other end of the edge and its type.
// Sets of these are ordered by (edge type, node id), both unsigned ascending, which is
// the order adjacency reads return.
struct EdgeEnd {
  uint32_t etype = 0;
  uint64_t node = 0;

  auto operator<=>(const EdgeEnd&) const = default;
  bool operator==(const EdgeEnd&) const = default;
};

using EdgeSet = std::set<EdgeEnd>;

// A directed edge: (source, edge type, destination).
struct EdgeKey {
  uint64_t src = 0;
  uint32_t etype = 0;
  uint64_t dst = 0;

  auto operator<=>(const EdgeKey&) const = default;
  bool operator==(const EdgeKey&) const = default;
};

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const {
    return static_cast<size_t>(hash_combine(hash_combine(hash_mix(k.src), k.etype), k.dst));
  }
};

// (node id, property key id): the key of a node's vector entry.
struct NodeVectorKey {
  uint64_t node = 0;
  uint32_t key = 0;

  bool operator==(const NodeVectorKey&) const = default;
};

struct NodeVectorKeyHash {
  size_t operator()(const NodeVectorKey& k) const { return static_cast<size_t>(hash_combine(hash_mix(k.node), k.key)); }
};

// Transparent string hashing so maps keyed by std::string are probed with a string_view
// without building a temporary string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Property key id -> value. A null SharedValue is a tombstone: it deletes the value the
// lower layers hold for that key.
using PropertyMap = std::unordered_map<uint32_t, SharedValue>;

// An immutable vector shared between the delta and its readers. In the node-vector map a
// null pointer records that the vector was removed.
using SharedVector = std::shared_ptr<const std::vector<float>>;

// What a delta records about one node (created-nodes and modified-nodes maps).
struct NodeRecord {
  // Only a created node has a key; never the empty string (an empty key is no key).
  std::optional<std::string> key;
  std::set<uint32_t> labels_added;
  // Labels taken away from the node of a lower layer. Always empty for a created node,
  // which has nothing below it to take labels from.
  std::set<uint32_t> labels_removed;
  PropertyMap props;
};

}  // namespace zentoq
