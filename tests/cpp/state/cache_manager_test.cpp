/*
 * Exercises the cache manager through its public calls, from creation and entry storage to
 * invalidation, eviction and counters, and checks the LRU cache on its own. Most manager tests get
 * an instance from make(), which turns a failed creation into an exception. The invalidation and
 * counter tests start from the fixed entries of populated(), change something, then look those
 * entries up again with presence(). Those lookups raise the hit and miss counters too, so the
 * counter checks depend on exactly how many lookups ran before them.
 */
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "cache/cache_manager.h"
#include "cache/lru.h"

namespace zentoq {
namespace {

// Serves both as a size and as a time to live, so sums and time arithmetic that could overflow are
// driven to their limit.
constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

// Throws on failure because the ASSERT macros need a function returning void; gtest reports the
// exception as a failure of the calling test.
CacheManager make(CacheOptions options = {}) {
  auto m = CacheManager::create(options);
  if (!m) throw std::runtime_error(m.error().to_string());
  return std::move(*m);
}

PropertyValue iv(int64_t v) { return PropertyValue::of_int(v); }

TEST(CacheManagerTest, DefaultsAndExplicitMaxima) {
  struct Case {
    const char* name;
    CacheOptions options;
    CacheStats expected;
  };
  // Each layer's stats read hits, misses, size, maximum, in the order property, traversal, query.
  // The property maximum is the sum of the node and edge maxima, so {3, 4} gives 7. The second
  // traversal number, 6, limits neighbours per entry and does not show in the stats.
  const Case cases[] = {
      {"defaults", {}, {{0, 0, 0, 20000}, {0, 0, 0, 5000}, {0, 0, 0, 1000}}},
      {"explicit",
       {PropertyCacheConfig{3, 4}, TraversalCacheConfig{5, 6}, QueryCacheConfig{7, 100}, true},
       {{0, 0, 0, 7}, {0, 0, 0, 5}, {0, 0, 0, 7}}},
  };
  for (const auto& c : cases) {
    CacheManager m = make(c.options);
    EXPECT_EQ(m.stats(), c.expected) << c.name;
    EXPECT_TRUE(m.is_enabled()) << c.name;
  }
  // A time to live of 2500 ms splits into 2 whole seconds and 500000000 ns. It is reported even
  // though this manager is disabled.
  CacheManager m = make({std::nullopt, std::nullopt, QueryCacheConfig{1, 2500}, false});
  ASSERT_TRUE(m.query_ttl().has_value());
  EXPECT_EQ(m.query_ttl()->secs, 2u);
  EXPECT_EQ(m.query_ttl()->nanos, 500000000u);
  EXPECT_FALSE(m.is_enabled());
}

TEST(CacheManagerTest, ZeroMaximumIsRefused) {
  // One zero size is enough for refusal, whichever cache it belongs to. The last case shows that a
  // disabled manager is held to the same rule.
  const CacheOptions cases[] = {
      {PropertyCacheConfig{0, 10}, std::nullopt, std::nullopt, true},
      {PropertyCacheConfig{10, 0}, std::nullopt, std::nullopt, true},
      {std::nullopt, TraversalCacheConfig{0, 10}, std::nullopt, true},
      {std::nullopt, std::nullopt, QueryCacheConfig{0, std::nullopt}, true},
      {std::nullopt, std::nullopt, QueryCacheConfig{0, std::nullopt}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto m = CacheManager::create(cases[i]);
    // Must stop the test here, since the next lines read an error that exists only when creation
    // failed.
    ASSERT_FALSE(m.has_value()) << "case " << i;
    EXPECT_EQ(m.error().kind(), DbErrorKind::Internal) << "case " << i;
    EXPECT_EQ(m.error().to_string(), "Internal error: LRU cache max_size must be greater than 0") << "case " << i;
  }
  // Zero neighbours per entry is not a cache size and is accepted.
  EXPECT_TRUE(CacheManager::create({std::nullopt, TraversalCacheConfig{1, 0}, std::nullopt, true}).has_value());
}

TEST(CacheManagerTest, HugeMaximaReserveOnlyASmallIndex) {
  CacheManager m = make(
      {PropertyCacheConfig{kHuge, kHuge}, TraversalCacheConfig{kHuge, kHuge}, QueryCacheConfig{kHuge, kHuge}, true});
  auto r = m.reservations();
  // A huge maximum must not turn into an equally huge allocation up front. The upper bound leaves
  // room for the index to round its slot count up.
  for (size_t slots : {r.node_props, r.edge_props, r.traversal, r.query, r.key}) {
    EXPECT_GE(slots, kMaxReservedSlots);
    EXPECT_LT(slots, 2 * kMaxReservedSlots);
  }
  // The unsigned sum of the maxima is reported as it is.
  EXPECT_EQ(m.stats().property.max_size, kHuge - 1);
  // With a maximum of 3 the reservation stays small, so the cap above is not simply handed out to
  // each cache.
  CacheManager small = make({PropertyCacheConfig{3, 3}, std::nullopt, std::nullopt, true});
  EXPECT_LT(small.reservations().node_props, 64u);
}

// A manager holding entries of nodes 1 and 2 and of the edges 1-5->2 and 1-6->2.
CacheManager populated(bool enabled = true) {
  // The limit of 10 neighbours is above the longest list below, and the maxima are far above the
  // entry counts, so nothing is refused or evicted while filling.
  CacheManager m = make({PropertyCacheConfig{100, 100}, TraversalCacheConfig{100, 10}, std::nullopt, enabled});
  m.put_node_prop(1, 1, iv(10));
  // Stores the knowledge that the property is absent. It is an entry like the others: a lookup
  // finds it, with an empty value inside.
  m.put_node_prop(1, 2, std::nullopt);
  m.put_node_prop(2, 1, iv(20));
  m.put_edge_prop(1, 5, 2, 1, iv(1));
  m.put_edge_prop(1, 5, 2, 2, iv(2));
  m.put_edge_prop(1, 6, 2, 1, iv(3));
  using D = TraversalDirection;
  m.put_traversal(1, 5, D::Outgoing, {{5, 2}});
  m.put_traversal(1, kAllEdgeTypes, D::Outgoing, {{5, 2}, {6, 2}});
  m.put_traversal(1, 6, D::Outgoing, {{6, 2}});
  m.put_traversal(2, 5, D::Incoming, {{5, 1}});
  m.put_traversal(2, kAllEdgeTypes, D::Incoming, {{5, 1}, {6, 1}});
  // An empty neighbour list is an entry too, and a lookup must return a non-null pointer to it.
  m.put_traversal(2, 5, D::Outgoing, {});
  // Shares no node with the other entries, so it shows whether an invalidation reaches too far.
  m.put_traversal(3, 7, D::Outgoing, {{7, 4}});
  m.put_key("k1", 1);
  m.put_query("q", std::any(7));
  return m;
}

// The field order is a contract: presence() fills the fields by position, and text() prints them
// in the order the expected strings use.
struct Presence {
  bool n1k1, n1k2, n2k1, e5k1, e5k2, e6k1;
  bool t1out5, t1outall, t1out6, t2in5, t2inall, t2out5, t3out7;
};

// Makes six property and seven traversal lookups, each counted as a hit or a miss. The key and
// query caches are not probed.
Presence presence(CacheManager& m) {
  using D = TraversalDirection;
  return {
      m.get_node_prop(1, 1).has_value(),
      m.get_node_prop(1, 2).has_value(),
      m.get_node_prop(2, 1).has_value(),
      m.get_edge_prop(1, 5, 2, 1).has_value(),
      m.get_edge_prop(1, 5, 2, 2).has_value(),
      m.get_edge_prop(1, 6, 2, 1).has_value(),
      m.get_traversal(1, 5, D::Outgoing) != nullptr,
      m.get_traversal(1, kAllEdgeTypes, D::Outgoing) != nullptr,
      m.get_traversal(1, 6, D::Outgoing) != nullptr,
      m.get_traversal(2, 5, D::Incoming) != nullptr,
      m.get_traversal(2, kAllEdgeTypes, D::Incoming) != nullptr,
      m.get_traversal(2, 5, D::Outgoing) != nullptr,
      m.get_traversal(3, 7, D::Outgoing) != nullptr,
  };
}

std::string text(const Presence& p) {
  std::string s;
  for (bool b : {p.n1k1, p.n1k2, p.n2k1, p.e5k1, p.e5k2, p.e6k1}) s += b ? '1' : '0';
  s += ' ';
  for (bool b : {p.t1out5, p.t1outall, p.t1out6, p.t2in5, p.t2inall, p.t2out5, p.t3out7}) s += b ? '1' : '0';
  return s;
}

TEST(CacheManagerTest, InvalidationsRemoveExactlyTheirEntries) {
  struct Case {
    const char* name;
    void (*act)(CacheManager&);
    // node props n1k1 n1k2 n2k1, edge props e5k1 e5k2 e6k1, then the traversal entries
    // 1-out-5, 1-out-all, 1-out-6, 2-in-5, 2-in-all, 2-out-5, 3-out-7.
    const char* expected;
  };
  // Invalidating node 1 drops its own properties, its three lists and the two incoming lists of
  // node 2 that name it, but keeps the edge properties. Invalidating edge 1-5->2 drops its two
  // properties and, at both ends, the list for type 5 and the list for all types; the list 1-out-6
  // stays.
  const Case cases[] = {
      {"nothing", [](CacheManager&) {}, "111111 1111111"},
      {"node_1", [](CacheManager& m) { m.invalidate_node(1); }, "001111 0000011"},
      {"node_2", [](CacheManager& m) { m.invalidate_node(2); }, "110111 0000001"},
      {"node_4_is_a_neighbour", [](CacheManager& m) { m.invalidate_node(4); }, "111111 1111110"},
      {"unknown_node", [](CacheManager& m) { m.invalidate_node(99); }, "111111 1111111"},
      {"edge_1_5_2", [](CacheManager& m) { m.invalidate_edge(1, 5, 2); }, "111001 0010011"},
      {"edge_1_6_2", [](CacheManager& m) { m.invalidate_edge(1, 6, 2); }, "111110 1001011"},
      {"unknown_edge", [](CacheManager& m) { m.invalidate_edge(8, 5, 9); }, "111111 1111111"},
      {"edge_then_node",
       [](CacheManager& m) {
         m.invalidate_edge(1, 5, 2);
         // The edge step has already removed several lists that mention node 2, so this call must
         // cope with those gone and still remove 1-out-6 and 2-out-5.
         m.invalidate_node(2);
       },
       "110001 0000001"},
      {"clear_property", [](CacheManager& m) { m.clear_property_cache(); }, "000000 1111111"},
      {"clear_traversal", [](CacheManager& m) { m.clear_traversal_cache(); }, "111111 0000000"},
      {"clear", [](CacheManager& m) { m.clear(); }, "000000 0000000"},
  };
  for (const auto& c : cases) {
    CacheManager m = populated();
    c.act(m);
    EXPECT_EQ(text(presence(m)), c.expected) << c.name;

    // A disabled manager still stores and answers entries here, but invalidations and clears leave
    // it untouched, so the expected string is the full one in each case.
    CacheManager off = populated(false);
    c.act(off);
    EXPECT_EQ(text(presence(off)), "111111 1111111") << c.name << " (disabled)";
  }
}

TEST(CacheManagerTest, KeyAndQueryCaches) {
  CacheManager m = populated();
  EXPECT_EQ(m.get_key("k1"), std::optional<std::optional<uint64_t>>(1));
  m.put_key("absent", std::nullopt);
  // The outer optional says whether the key is cached, the inner one whether it has a value.
  // Without std::in_place, the nullopt would make the outer one empty, which means a miss.
  EXPECT_EQ(m.get_key("absent"), std::optional<std::optional<uint64_t>>(std::in_place, std::nullopt));
  m.invalidate_key("k1");
  EXPECT_EQ(m.get_key("k1"), std::nullopt);
  ASSERT_NE(m.get_query("q"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*m.get_query("q")), 7);
  m.clear_query_cache();
  EXPECT_EQ(m.get_query("q"), nullptr);
  // The two earlier hits are gone because clearing the query cache also resets its counters; the
  // one miss comes from the lookup after the clear.
  EXPECT_EQ(m.stats().query, (CacheLayerStats{0, 1, 0, 1000}));

  struct TtlCase {
    std::optional<uint64_t> ttl_ms;
    bool hit;
  };
  // No limit keeps the entry, and zero makes it expired by the first lookup. The huge value must
  // act as a far deadline and not wrap into the past.
  const TtlCase ttls[] = {{std::nullopt, true}, {0, false}, {kHuge, true}, {3600000, true}};
  for (const auto& t : ttls) {
    CacheManager q = make({std::nullopt, std::nullopt, QueryCacheConfig{10, t.ttl_ms}, true});
    q.put_query("q", std::any(1));
    // The number 12345 only labels the case without a limit in a failure message.
    EXPECT_EQ(q.get_query("q") != nullptr, t.hit) << t.ttl_ms.value_or(12345);
    // Read after the lookup: by then an entry with a zero time to live no longer counts towards
    // the size.
    EXPECT_EQ(q.stats().query.size, t.hit ? 1u : 0u);
  }
}

TEST(CacheManagerTest, ClearResetsCountersAndResetStatsKeepsEntries) {
  CacheManager m = populated();
  presence(m);
  // Adds one property miss to the six hits of presence(); the two query lookups below add one hit
  // and one miss.
  m.get_node_prop(7, 7);
  m.get_query("q");
  m.get_query("none");
  CacheStats before = m.stats();
  EXPECT_EQ(before.property, (CacheLayerStats{6, 1, 6, 200}));
  EXPECT_EQ(before.traversal, (CacheLayerStats{7, 0, 7, 100}));
  EXPECT_EQ(before.query, (CacheLayerStats{1, 1, 1, 1000}));

  m.reset_stats();
  EXPECT_EQ(m.stats(), (CacheStats{{0, 0, 6, 200}, {0, 0, 7, 100}, {0, 0, 1, 1000}}));

  // Raises the counters again, so that the zeros expected after clear() prove a reset.
  presence(m);
  m.clear();
  EXPECT_EQ(m.stats(), (CacheStats{{0, 0, 0, 200}, {0, 0, 0, 100}, {0, 0, 0, 1000}}));
  // The key cache has no layer in the stats, so only a lookup can show that clear() emptied it.
  EXPECT_EQ(m.get_key("k1"), std::nullopt);

  CacheManager off = populated(false);
  presence(off);
  off.clear();
  // While disabled, clear() keeps both entries and counters, yet reset_stats() still zeroes the
  // counters.
  EXPECT_EQ(off.stats().property.hits, 6u);
  off.reset_stats();
  EXPECT_EQ(off.stats(), (CacheStats{{0, 0, 6, 200}, {0, 0, 7, 100}, {0, 0, 1, 1000}}));
}

TEST(CacheManagerTest, EvictionAndOversizedTraversals) {
  CacheManager m = make({PropertyCacheConfig{2, 1}, TraversalCacheConfig{1, 2}, std::nullopt, true});
  m.put_node_prop(1, 1, iv(1));
  m.put_node_prop(2, 1, iv(2));
  EXPECT_TRUE(m.get_node_prop(1, 1).has_value());  // node 2 becomes the least recent
  m.put_node_prop(3, 1, iv(3));
  EXPECT_FALSE(m.get_node_prop(2, 1).has_value());
  EXPECT_TRUE(m.get_node_prop(1, 1).has_value());
  EXPECT_TRUE(m.get_node_prop(3, 1).has_value());
  // Node 2's entry was already evicted, so this must find nothing and leave the two remaining
  // entries alone.
  m.invalidate_node(2);
  EXPECT_EQ(m.stats().property.size, 2u);

  using D = TraversalDirection;
  // Three neighbours exceed the limit of two, so the list is not stored.
  m.put_traversal(1, 0, D::Outgoing, {{0, 2}, {0, 3}, {0, 4}});
  EXPECT_EQ(m.get_traversal(1, 0, D::Outgoing), nullptr);
  m.put_traversal(1, 0, D::Outgoing, {{0, 2}});
  // The traversal cache holds one entry, so this evicts the list of node 1.
  m.put_traversal(5, 0, D::Outgoing, {{0, 6}});
  EXPECT_EQ(m.get_traversal(1, 0, D::Outgoing), nullptr);
  // Only the evicted list named node 2. A mention left behind by the eviction must not cost node 5
  // its list.
  m.invalidate_node(2);
  ASSERT_NE(m.get_traversal(5, 0, D::Outgoing), nullptr);
  EXPECT_EQ((*m.get_traversal(5, 0, D::Outgoing))[0], (CachedNeighbor{0, 6}));
}

// A list too long to cache replaces the key's older list all the same: that one is no
// longer the key's, and a lookup misses instead of answering it.
TEST(CacheManagerTest, AnOversizedListDropsTheOlderOne) {
  using D = TraversalDirection;
  // Room for ten entries rules out eviction as the reason for the miss below.
  CacheManager m = make({std::nullopt, TraversalCacheConfig{10, 2}, std::nullopt, true});
  m.put_traversal(1, 0, D::Outgoing, {{0, 2}});
  m.put_traversal(1, 0, D::Outgoing, {{0, 2}, {0, 3}, {0, 4}});
  EXPECT_EQ(m.get_traversal(1, 0, D::Outgoing), nullptr);
  EXPECT_EQ(m.stats().traversal.size, 0u);
  // Nothing of it is left to invalidate, and a list that fits is cached again.
  m.invalidate_node(2);
  m.put_traversal(1, 0, D::Outgoing, {{0, 5}});
  ASSERT_NE(m.get_traversal(1, 0, D::Outgoing), nullptr);
  EXPECT_EQ(*m.get_traversal(1, 0, D::Outgoing), (std::vector<CachedNeighbor>{{0, 5}}));
}

// Edge type 0x400 of node n shares its key with edge type 0 of node n + 1. A list put
// under the key takes the older one's place with every mention of it in the index, that
// of the older list's node too: the index holds what the cache holds, however many nodes
// pass through the key.
TEST(CacheManagerTest, ASharedTraversalKeyLeavesNoMentionBehind) {
  using D = TraversalDirection;
  CacheManager m = make({std::nullopt, TraversalCacheConfig{2, 4}, std::nullopt, true});
  // In the first round both puts use key 0x800: type 0x400 shifted left by 1, and node 1 shifted
  // left by 11. The second list therefore replaces one that belongs to another node.
  for (uint64_t n = 0; n < 50; ++n) {
    m.put_traversal(n, 0x400, D::Outgoing, {{0x400, 1000}});
    m.put_traversal(n + 1, 0, D::Outgoing, {{0, 1000}});
  }
  EXPECT_EQ(m.stats().traversal.size, 2u);
  EXPECT_EQ(m.traversal_index_mentions(), 4u);  // two entries, each its node and one neighbour
  m.clear_traversal_cache();
  EXPECT_EQ(m.traversal_index_mentions(), 0u);
}

TEST(CacheManagerTest, TraversalKeyLayout) {
  struct Case {
    uint64_t node;
    uint32_t etype;
    TraversalDirection dir;
    uint64_t key;
  };
  // The direction is bit 0, the edge type starts at bit 1 and the node at bit 11. Node 1 with type
  // 3 outgoing gives 2048 + 6 = 2054.
  const Case cases[] = {
      {0, 0, TraversalDirection::Outgoing, 0},
      {5, kAllEdgeTypes, TraversalDirection::Incoming, (5u << 11) | (0x3FFu << 1) | 1u},
      {1, 3, TraversalDirection::Outgoing, 2048 + 6},
      {0, 0x400, TraversalDirection::Outgoing, 0x800},  // not masked: runs into the node bits
  };
  for (const auto& c : cases) EXPECT_EQ(traversal_key(c.node, c.etype, c.dir), c.key);
}

TEST(LruCacheTest, RecencyOrderDecidesEviction) {
  auto lru = LruCache<int, int>::create(3);
  ASSERT_TRUE(lru.has_value());
  struct Step {
    char op;  // p: put, g: get, r: remove
    int key;
    int evicted;  // -1: none expected / for get: -1 miss, else the value
  };
  // After 1, 2, 3 are put, reading 1 leaves 2 the oldest, so putting 4 evicts 2. Putting 3 again
  // evicts nothing but makes it recent, so 5 evicts 1. Removing 4 frees a place for 6, and 7 then
  // evicts 3.
  const Step steps[] = {
      {'p', 1, -1}, {'p', 2, -1}, {'p', 3, -1}, {'g', 1, 10}, {'p', 4, 2}, {'g', 2, -1},
      {'p', 3, -1}, {'p', 5, 1},  {'r', 4, -1}, {'p', 6, -1}, {'p', 7, 3},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    if (s.op == 'p') {
      auto ev = lru->put(s.key, s.key * 10);
      // put() hands back the evicted pair, if there is one; -1 can stand for none because the keys
      // are positive.
      EXPECT_EQ(ev ? ev->first : -1, s.evicted) << "step " << i;
    } else if (s.op == 'g') {
      int* v = lru->get(s.key);
      EXPECT_EQ(v ? *v : -1, s.evicted) << "step " << i;
    } else {
      EXPECT_TRUE(lru->remove(s.key)) << "step " << i;
    }
    EXPECT_LE(lru->size(), 3u);
  }
  lru->clear();
  EXPECT_EQ(lru->size(), 0u);
  // Key 7 was the last one put, so this miss is due to clear() and not to eviction.
  EXPECT_EQ(lru->get(7), nullptr);
}

}  // namespace
}  // namespace zentoq
