/*
 * Pairs the property and traversal caches with reverse indexes, which lead from a node or edge to
 * the cache keys that depend on it. Storing an entry records its key in the index first, and an
 * entry the cache evicts in return is then taken out of the index. Invalidation goes the other
 * way, from the changed node or edge through the index to the entries to drop. Queries and node
 * keys have no such index: a key is dropped by name, a query by age, eviction or a clear.
 */
#include "cache/cache_manager.h"

#include <utility>

#include "platform/system.h"

namespace zentoq {

namespace {

constexpr uint64_t kKeyCacheMaxEntries = 10000;

}  // namespace

Result<CacheManager> CacheManager::create(const CacheOptions& options) {
  PropertyCacheConfig props = options.property_cache.value_or(PropertyCacheConfig{});
  TraversalCacheConfig trav = options.traversal_cache.value_or(TraversalCacheConfig{});
  QueryCacheConfig query = options.query_cache.value_or(QueryCacheConfig{});

  ZQ_TRY_ASSIGN(NodePropLru node_props, NodePropLru::create(props.max_node_props));
  ZQ_TRY_ASSIGN(EdgePropLru edge_props, EdgePropLru::create(props.max_edge_props));
  ZQ_TRY_ASSIGN(TraversalLru traversal, TraversalLru::create(trav.max_entries));
  ZQ_TRY_ASSIGN(QueryLru queries, QueryLru::create(query.max_entries));
  ZQ_TRY_ASSIGN(KeyLru keys, KeyLru::create(kKeyCacheMaxEntries));

  CacheManager m(std::move(node_props), std::move(edge_props), std::move(traversal), std::move(queries),
                 std::move(keys));
  m.max_neighbors_ = trav.max_neighbors_per_entry;
  // The remainder is at most 999 ms, so the nanoseconds fit 32 bits: 1500 ms becomes 1 s and
  // 500000000 ns. A value of 0 makes a stored query expire at once; an absent one means no expiry.
  if (query.ttl_ms)
    m.query_ttl_ = CacheTtl{*query.ttl_ms / 1000, static_cast<uint32_t>(*query.ttl_ms % 1000) * 1000000u};
  m.enabled_ = options.enabled;
  return m;
}

void CacheManager::invalidate_node(uint64_t node) {
  if (!enabled_) return;
  if (auto it = node_prop_index_.find(node); it != node_prop_index_.end()) {
    auto keys = std::move(it->second);
    node_prop_index_.erase(it);
    for (const NodePropCacheKey& k : keys) node_props_.remove(k);
  }
  if (auto it = traversal_index_.find(node); it != traversal_index_.end()) {
    // The set leaves the index before the loop because remove_traversal edits the same index and
    // would otherwise erase from the set being walked. Its keys include lists of other nodes that
    // name this node as a neighbour.
    auto tkeys = std::move(it->second);
    traversal_index_.erase(it);
    for (uint64_t tkey : tkeys) remove_traversal(tkey);
  }
}

void CacheManager::invalidate_edge(uint64_t src, uint32_t etype, uint64_t dst) {
  if (!enabled_) return;
  if (auto it = edge_prop_index_.find(EdgeKey{src, etype, dst}); it != edge_prop_index_.end()) {
    auto keys = std::move(it->second);
    edge_prop_index_.erase(it);
    for (const EdgePropCacheKey& k : keys) edge_props_.remove(k);
  }
  // An edge can appear in its source's outgoing and its target's incoming lists, by type and for
  // all types. For an edge of type 2 from node 5 to node 9 the keys are 10244 and 12286 under node
  // 5, then 18437 and 20479 under node 9.
  const std::pair<uint64_t, TraversalDirection> ends[] = {{src, TraversalDirection::Outgoing},
                                                          {dst, TraversalDirection::Incoming}};
  for (const auto& [node, dir] : ends) {
    for (uint64_t tkey : {traversal_key(node, etype, dir), traversal_key(node, kAllEdgeTypes, dir)}) {
      // Looked up again for each key, since removing the first list can erase the node's index
      // record and leave an older iterator dangling.
      auto it = traversal_index_.find(node);
      if (it == traversal_index_.end() || !it->second.contains(tkey)) continue;
      if (!remove_traversal(tkey)) unindex_traversal(node, tkey);
    }
  }
}

void CacheManager::invalidate_key(std::string_view key) {
  if (!enabled_) return;
  keys_.remove(key);
}

void CacheManager::clear() {
  if (!enabled_) return;
  clear_property_cache();
  clear_traversal_cache();
  clear_query_cache();
  clear_key_cache();
}

void CacheManager::clear_property_cache() {
  if (!enabled_) return;
  node_props_.clear();
  edge_props_.clear();
  // The indexes are emptied with their caches, or they would go on naming entries that are gone.
  node_prop_index_.clear();
  edge_prop_index_.clear();
  prop_hits_ = prop_misses_ = 0;
}

void CacheManager::clear_traversal_cache() {
  if (!enabled_) return;
  traversal_.clear();
  traversal_index_.clear();
  traversal_hits_ = traversal_misses_ = 0;
}

void CacheManager::clear_query_cache() {
  if (!enabled_) return;
  query_.clear();
  query_hits_ = query_misses_ = 0;
}

void CacheManager::clear_key_cache() {
  if (!enabled_) return;
  keys_.clear();
  key_hits_ = key_misses_ = 0;
}

void CacheManager::reset_stats() {
  prop_hits_ = prop_misses_ = 0;
  traversal_hits_ = traversal_misses_ = 0;
  key_hits_ = key_misses_ = 0;
  query_hits_ = query_misses_ = 0;
}

CacheStats CacheManager::stats() const {
  CacheStats s;
  s.property = {prop_hits_, prop_misses_, node_props_.size() + edge_props_.size(),
                node_props_.max_size() + edge_props_.max_size()};
  s.traversal = {traversal_hits_, traversal_misses_, traversal_.size(), traversal_.max_size()};
  s.query = {query_hits_, query_misses_, query_.size(), query_.max_size()};
  return s;
}

CacheManager::Reservations CacheManager::reservations() const {
  return {node_props_.index_capacity(), edge_props_.index_capacity(), traversal_.index_capacity(),
          query_.index_capacity(), keys_.index_capacity()};
}

// A list counts under its own node and under each distinct neighbour: node 1 with neighbours 2, 3
// and 3 adds three mentions.
size_t CacheManager::traversal_index_mentions() const {
  size_t n = 0;
  for (const auto& [node, tkeys] : traversal_index_) n += tkeys.size();
  return n;
}

std::optional<std::optional<PropertyValue>> CacheManager::get_node_prop(uint64_t node, uint32_t key_id) {
  if (auto* v = node_props_.get(NodePropCacheKey{node, key_id})) {
    ++prop_hits_;
    return *v;
  }
  ++prop_misses_;
  return std::nullopt;
}

void CacheManager::put_node_prop(uint64_t node, uint32_t key_id, std::optional<PropertyValue> value) {
  NodePropCacheKey k{node, key_id};
  // Indexed even when the value is absent, because a cached absence also goes stale once the node
  // gains the property.
  node_prop_index_[node].insert(k);
  if (auto evicted = node_props_.put(k, std::move(value))) {
    // The evicted entry may belong to another node, so its own key picks the index record. Records
    // left empty are erased, so the map does not keep nodes with nothing cached.
    auto it = node_prop_index_.find(evicted->first.node);
    if (it != node_prop_index_.end()) {
      it->second.erase(evicted->first);
      if (it->second.empty()) node_prop_index_.erase(it);
    }
  }
}

std::optional<std::optional<PropertyValue>> CacheManager::get_edge_prop(uint64_t src, uint32_t etype, uint64_t dst,
                                                                        uint32_t key_id) {
  if (auto* v = edge_props_.get(EdgePropCacheKey{{src, etype, dst}, key_id})) {
    ++prop_hits_;
    return *v;
  }
  ++prop_misses_;
  return std::nullopt;
}

void CacheManager::put_edge_prop(uint64_t src, uint32_t etype, uint64_t dst, uint32_t key_id,
                                 std::optional<PropertyValue> value) {
  EdgePropCacheKey k{{src, etype, dst}, key_id};
  edge_prop_index_[k.edge].insert(k);
  if (auto evicted = edge_props_.put(k, std::move(value))) {
    auto it = edge_prop_index_.find(evicted->first.edge);
    if (it != edge_prop_index_.end()) {
      it->second.erase(evicted->first);
      if (it->second.empty()) edge_prop_index_.erase(it);
    }
  }
}

void CacheManager::index_traversal(uint64_t node, uint64_t tkey) { traversal_index_[node].insert(tkey); }

bool CacheManager::remove_traversal(uint64_t tkey) {
  TraversalEntry* entry = traversal_.get(tkey);
  if (!entry) return false;
  // The entry's other mentions must not keep pointing at a key that is gone.
  unindex_traversal(entry->node, tkey);
  // The entry points into the cache, so its neighbours are walked before the removal that destroys
  // it. A neighbour listed twice is no problem, as unindex_traversal ignores a mention already
  // gone.
  for (const CachedNeighbor& n : entry->neighbors) unindex_traversal(n.node, tkey);
  traversal_.remove(tkey);
  return true;
}

void CacheManager::unindex_traversal(uint64_t node, uint64_t tkey) {
  auto it = traversal_index_.find(node);
  if (it == traversal_index_.end()) return;
  it->second.erase(tkey);
  if (it->second.empty()) traversal_index_.erase(it);
}

// A hit returns a pointer into the cached entry, so the caller must finish with it before any call
// that could drop that entry.
const std::vector<CachedNeighbor>* CacheManager::get_traversal(uint64_t node, uint32_t etype, TraversalDirection dir) {
  if (TraversalEntry* e = traversal_.get(traversal_key(node, etype, dir))) {
    ++traversal_hits_;
    return &e->neighbors;
  }
  ++traversal_misses_;
  return nullptr;
}

void CacheManager::put_traversal(uint64_t node, uint32_t etype, TraversalDirection dir,
                                 std::vector<CachedNeighbor> neighbors) {
  const uint64_t tkey = traversal_key(node, etype, dir);
  // The key's older list goes first, with every mention of it in the index: its node's
  // too, which is another node where two share the key (an edge type past 0x3FF runs
  // into the node bits). A list too long to cache must not leave the older one to be
  // served in its place either.
  remove_traversal(tkey);
  if (neighbors.size() > max_neighbors_) return;
  // Mentions are written before the list is moved into the cache; afterwards there would be no
  // neighbours left to walk.
  index_traversal(node, tkey);
  for (const CachedNeighbor& n : neighbors) index_traversal(n.node, tkey);
  if (auto evicted = traversal_.put(tkey, TraversalEntry{node, std::move(neighbors)})) {
    unindex_traversal(evicted->second.node, evicted->first);
    for (const CachedNeighbor& n : evicted->second.neighbors) unindex_traversal(n.node, evicted->first);
  }
}

std::optional<std::optional<uint64_t>> CacheManager::get_key(std::string_view key) {
  if (auto* v = keys_.get(key)) {
    ++key_hits_;
    return *v;
  }
  ++key_misses_;
  return std::nullopt;
}

void CacheManager::put_key(std::string key, std::optional<uint64_t> node) { keys_.put(std::move(key), node); }

const std::any* CacheManager::get_query(std::string_view query) {
  if (QueryEntry* e = query_.get(query)) {
    bool expired = false;
    if (query_ttl_) {
      uint64_t age = platform::monotonic_ns() - e->made_ns;
      // Compared as (seconds, nanoseconds) so a huge time-to-live cannot overflow.
      uint64_t age_secs = age / 1000000000u;
      uint32_t age_nanos = static_cast<uint32_t>(age % 1000000000u);
      // Age runs from the time of storing, and a hit does not renew it. The limit itself counts as
      // expired: with 1500 ms, an age of 1499999999 ns is served and 1500000000 ns is not.
      expired = age_secs > query_ttl_->secs || (age_secs == query_ttl_->secs && age_nanos >= query_ttl_->nanos);
    }
    if (!expired) {
      ++query_hits_;
      return &e->value;
    }
    query_.remove(query);
  }
  ++query_misses_;
  return nullptr;
}

void CacheManager::put_query(std::string query, std::any value) {
  query_.put(std::move(query), QueryEntry{std::move(value), platform::monotonic_ns()});
}

}  // namespace zentoq
