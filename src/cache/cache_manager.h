// CacheManager: the read caches of one open database (node properties, edge properties,
// traversals, queries, node keys), each a bounded LRU cache, with hit and miss counters.
//
// The engine keeps an optional manager under its cache lock (a reader/writer lock; the
// manager itself is not synchronised). Writers invalidate what they change; the commit of
// a bulk transaction clears everything. The engine's reads go to the stores directly and
// never fill these caches; the lookup and store operations below exist for the layers
// above and for tests.
//
// While `enabled` is false, invalidations and clears do nothing; reset_stats, stats and
// is_enabled work either way.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/value/property_value.h"
#include "cache/lru.h"
#include "core/delta/delta_types.h"

namespace zentoq {

struct PropertyCacheConfig {
  uint64_t max_node_props = 10000;
  uint64_t max_edge_props = 10000;
};

struct TraversalCacheConfig {
  uint64_t max_entries = 5000;
  uint64_t max_neighbors_per_entry = 100;
};

struct QueryCacheConfig {
  uint64_t max_entries = 1000;
  std::optional<uint64_t> ttl_ms;
};

// Input of CacheManager::create; an absent record takes the defaults above.
struct CacheOptions {
  std::optional<PropertyCacheConfig> property_cache;
  std::optional<TraversalCacheConfig> traversal_cache;
  std::optional<QueryCacheConfig> query_cache;
  bool enabled = true;
};

struct CacheLayerStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t size = 0;
  uint64_t max_size = 0;

  bool operator==(const CacheLayerStats&) const = default;
};

// The key cache is not reported.
struct CacheStats {
  CacheLayerStats property;  // size and maximum: node plus edge caches
  CacheLayerStats traversal;
  CacheLayerStats query;

  bool operator==(const CacheStats&) const = default;
};

// A time-to-live split as (seconds, nanoseconds).
struct CacheTtl {
  uint64_t secs = 0;
  uint32_t nanos = 0;
};

enum class TraversalDirection : uint8_t { Outgoing = 0, Incoming = 1 };

// Edge-type field of a traversal key meaning "every edge type".
inline constexpr uint32_t kAllEdgeTypes = 0x3FF;

// Bit 0 the direction, bits 1-10 the edge type (0x3FF: all types), bits 11-63 the node.
// The parts are shifted and or-ed without masking.
inline uint64_t traversal_key(uint64_t node, uint32_t etype, TraversalDirection dir) {
  return (node << 11) | (static_cast<uint64_t>(etype) << 1) | static_cast<uint64_t>(dir);
}

struct CachedNeighbor {
  uint32_t etype = 0;
  uint64_t node = 0;

  bool operator==(const CachedNeighbor&) const = default;
};

struct NodePropCacheKey {
  uint64_t node = 0;
  uint32_t key_id = 0;
  bool operator==(const NodePropCacheKey&) const = default;
};

struct NodePropCacheKeyHash {
  size_t operator()(const NodePropCacheKey& k) const {
    return static_cast<size_t>(hash_combine(hash_mix(k.node), k.key_id));
  }
};

struct EdgePropCacheKey {
  EdgeKey edge;
  uint32_t key_id = 0;
  bool operator==(const EdgePropCacheKey&) const = default;
};

struct EdgePropCacheKeyHash {
  size_t operator()(const EdgePropCacheKey& k) const {
    return static_cast<size_t>(hash_combine(EdgeKeyHash{}(k.edge), k.key_id));
  }
};

struct U64Hash {
  size_t operator()(uint64_t v) const { return static_cast<size_t>(hash_mix(v)); }
};

class CacheManager {
 public:
  // Builds the caches in the order node-property, edge-property, traversal, query, key.
  // A maximum of 0 fails with DbError::Internal "LRU cache max_size must be greater
  // than 0". No cache reserves more than kMaxReservedSlots slots up front.
  static Result<CacheManager> create(const CacheOptions& options);

  bool is_enabled() const { return enabled_; }

  void invalidate_node(uint64_t node);
  void invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst);
  void invalidate_key(std::string_view key);

  void clear();
  void clear_property_cache();
  void clear_traversal_cache();
  void clear_query_cache();
  void clear_key_cache();
  void reset_stats();
  CacheStats stats() const;

  // Lookups count a hit or a miss; a hit makes the entry the most recently used. The
  // outer optional is the hit; a cached absent value is a hit holding nullopt.
  std::optional<std::optional<PropertyValue>> get_node_prop(uint64_t node, uint32_t key_id);
  void put_node_prop(uint64_t node, uint32_t key_id, std::optional<PropertyValue> value);
  std::optional<std::optional<PropertyValue>> get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                            uint32_t key_id);
  void put_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id, std::optional<PropertyValue> value);
  // Neighbour lists longer than max_neighbors_per_entry are not cached (and drop the
  // entry the key held).
  const std::vector<CachedNeighbor>* get_traversal(uint64_t node, uint32_t etype, TraversalDirection dir);
  void put_traversal(uint64_t node, uint32_t etype, TraversalDirection dir, std::vector<CachedNeighbor> neighbors);
  std::optional<std::optional<uint64_t>> get_key(std::string_view key);
  void put_key(std::string key, std::optional<uint64_t> node);
  // An entry older than the time-to-live counts as a miss and is dropped.
  const std::any* get_query(std::string_view query);
  void put_query(std::string query, std::any value);

  const std::optional<CacheTtl>& query_ttl() const { return query_ttl_; }
  uint64_t max_neighbors_per_entry() const { return max_neighbors_; }

  // Index slots each cache reserved (for tests of the up-front reservation).
  struct Reservations {
    size_t node_props, edge_props, traversal, query, key;
  };
  Reservations reservations() const;
  // Node-to-key mentions the traversal index holds (for tests of its upkeep).
  size_t traversal_index_mentions() const;

 private:
  struct TraversalEntry {
    uint64_t node = 0;
    std::vector<CachedNeighbor> neighbors;
  };

  struct QueryEntry {
    std::any value;
    uint64_t made_ns = 0;
  };
  using NodePropLru = LruCache<NodePropCacheKey, std::optional<PropertyValue>, NodePropCacheKeyHash>;
  using EdgePropLru = LruCache<EdgePropCacheKey, std::optional<PropertyValue>, EdgePropCacheKeyHash>;
  using TraversalLru = LruCache<uint64_t, TraversalEntry, U64Hash>;
  using QueryLru = LruCache<std::string, QueryEntry, StringHash>;
  using KeyLru = LruCache<std::string, std::optional<uint64_t>, StringHash>;

  CacheManager(NodePropLru node_props, EdgePropLru edge_props, TraversalLru traversal, QueryLru query, KeyLru keys)
      : node_props_(std::move(node_props)),
        edge_props_(std::move(edge_props)),
        traversal_(std::move(traversal)),
        query_(std::move(query)),
        keys_(std::move(keys)) {}

  void index_traversal(uint64_t node, uint64_t tkey);
  void unindex_traversal(uint64_t node, uint64_t tkey);
  // Removes the entry of `tkey` and every mention of it in the index; false when there
  // is no such entry.
  bool remove_traversal(uint64_t tkey);

  NodePropLru node_props_;
  EdgePropLru edge_props_;
  std::unordered_map<uint64_t, std::unordered_set<NodePropCacheKey, NodePropCacheKeyHash>, U64Hash> node_prop_index_;
  std::unordered_map<EdgeKey, std::unordered_set<EdgePropCacheKey, EdgePropCacheKeyHash>, EdgeKeyHash> edge_prop_index_;
  uint64_t prop_hits_ = 0;
  uint64_t prop_misses_ = 0;

  TraversalLru traversal_;
  std::unordered_map<uint64_t, std::unordered_set<uint64_t, U64Hash>, U64Hash> traversal_index_;
  uint64_t max_neighbors_ = 100;
  uint64_t traversal_hits_ = 0;
  uint64_t traversal_misses_ = 0;

  QueryLru query_;
  std::optional<CacheTtl> query_ttl_;
  uint64_t query_hits_ = 0;
  uint64_t query_misses_ = 0;

  KeyLru keys_;
  uint64_t key_hits_ = 0;
  uint64_t key_misses_ = 0;

  bool enabled_ = true;
};

}  // namespace zentoq
