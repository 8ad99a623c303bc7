// The engine's cache-control operations on caches filled through the manager's own
// lookups and stores (the engine's reads never fill them): which figures each one
// zeroes, and which operations act on an absent, a disabled and an enabled manager.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "core/single_file/engine_cache.h"
#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

// hits, misses, size of the property, traversal and query layers.
using Figures = std::array<uint64_t, 9>;

Figures figures(const CacheStats& s) {
  return {s.property.hits,  s.property.misses, s.property.size, s.traversal.hits, s.traversal.misses,
          s.traversal.size, s.query.hits,      s.query.misses,  s.query.size};
}

// Node 1's property and traversal entries, one edge property, one query and two keys,
// each looked up once with a hit and once with a miss where the layer has one.
void fill(CacheManager& m) {
  m.put_node_prop(1, 1, PropertyValue::of_int(1));
  m.put_edge_prop(1, 1, 2, 1, PropertyValue::of_int(2));
  EXPECT_TRUE(m.get_node_prop(1, 1));
  EXPECT_TRUE(m.get_edge_prop(1, 1, 2, 1));
  EXPECT_FALSE(m.get_node_prop(9, 1));
  m.put_traversal(1, 1, TraversalDirection::Outgoing, {CachedNeighbor{1, 2}});
  EXPECT_TRUE(m.get_traversal(1, 1, TraversalDirection::Outgoing));
  EXPECT_FALSE(m.get_traversal(3, 1, TraversalDirection::Outgoing));
  m.put_query("q", std::any(1));
  EXPECT_TRUE(m.get_query("q"));
  EXPECT_FALSE(m.get_query("r"));
  m.put_key("a", 1);
  m.put_key("b", 2);
}

constexpr Figures kFilled = {2, 1, 2, 1, 1, 1, 1, 1, 1};

std::unique_ptr<SingleFileDb> open_with(const std::string& path, std::optional<CacheOptions> cache) {
  SingleFileOpenOptions o = small_options();
  o.cache = cache;
  return open_ok(path, o);
}

struct Case {
  const char* name;
  std::function<void(SingleFileDb&)> op;
  Figures enabled;     // the figures after the operation on an enabled manager
  bool acts_disabled;  // whether it acts on a disabled manager too
};

const Case kCases[] = {
    {"reset_stats", [](SingleFileDb& db) { db.cache_reset_stats(); }, {0, 0, 2, 0, 0, 1, 0, 0, 1}, true},
    {"clear_property", [](SingleFileDb& db) { db.cache_clear_property(); }, {0, 0, 0, 1, 1, 1, 1, 1, 1}, false},
    {"clear_traversal", [](SingleFileDb& db) { db.cache_clear_traversal(); }, {2, 1, 2, 0, 0, 0, 1, 1, 1}, false},
    {"clear_query", [](SingleFileDb& db) { db.cache_clear_query(); }, {2, 1, 2, 1, 1, 1, 0, 0, 0}, false},
    {"clear_key", [](SingleFileDb& db) { db.cache_clear_key(); }, kFilled, false},
    {"clear", [](SingleFileDb& db) { db.cache_clear(); }, {}, false},
    {"invalidate_node", [](SingleFileDb& db) { db.cache_invalidate_node(1); }, {2, 1, 1, 1, 1, 0, 1, 1, 1}, false},
    {"invalidate_edge",
     [](SingleFileDb& db) { db.cache_invalidate_edge(1, 1, 2); },
     {2, 1, 1, 1, 1, 0, 1, 1, 1},
     false},
    {"invalidate_key", [](SingleFileDb& db) { db.cache_invalidate_key("a"); }, kFilled, false},
    {"invalidate_unknown", [](SingleFileDb& db) { db.cache_invalidate_node(77); }, kFilled, false},
};

class CacheControl : public ::testing::TestWithParam<Case> {};

TEST_P(CacheControl, EnabledManager) {
  ScratchDir dir;
  auto db = open_with(dir.file("c.zentoq"), CacheOptions{});
  db->TEST_cache().TEST_with([](CacheManager* m) { fill(*m); });
  ASSERT_EQ(figures(*db->cache_stats()), kFilled);
  GetParam().op(*db);
  EXPECT_EQ(figures(*db->cache_stats()), GetParam().enabled);
  EXPECT_TRUE(db->cache_is_enabled());
  close_ok(std::move(db));
}

TEST_P(CacheControl, DisabledManager) {
  ScratchDir dir;
  CacheOptions off;
  off.enabled = false;
  auto db = open_with(dir.file("c.zentoq"), off);
  db->TEST_cache().TEST_with([](CacheManager* m) { fill(*m); });
  ASSERT_EQ(figures(*db->cache_stats()), kFilled);
  GetParam().op(*db);
  EXPECT_EQ(figures(*db->cache_stats()), GetParam().acts_disabled ? GetParam().enabled : kFilled);
  EXPECT_FALSE(db->cache_is_enabled());
  close_ok(std::move(db));
}

TEST_P(CacheControl, NoManager) {
  ScratchDir dir;
  auto db = open_with(dir.file("c.zentoq"), std::nullopt);
  GetParam().op(*db);
  EXPECT_FALSE(db->cache_stats().has_value());
  EXPECT_FALSE(db->cache_is_enabled());
  bool absent = false;
  db->TEST_cache().TEST_with([&](CacheManager* m) { absent = m == nullptr; });
  EXPECT_TRUE(absent);
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Ops, CacheControl, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The key cache is not in the figures: look the keys up again.
TEST(CacheControlKeys, InvalidateKeyRemovesExactlyThatKey) {
  ScratchDir dir;
  auto db = open_with(dir.file("c.zentoq"), CacheOptions{});
  db->TEST_cache().TEST_with([](CacheManager* m) { fill(*m); });
  db->cache_invalidate_key("a");
  db->cache_invalidate_key("never");
  db->TEST_cache().TEST_with([](CacheManager* m) {
    EXPECT_FALSE(m->get_key("a").has_value());
    EXPECT_EQ(m->get_key("b"), std::optional<std::optional<uint64_t>>(2));
  });
  db->cache_clear_key();
  db->TEST_cache().TEST_with([](CacheManager* m) { EXPECT_FALSE(m->get_key("b").has_value()); });
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::test
