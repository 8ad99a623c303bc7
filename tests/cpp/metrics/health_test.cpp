// The health check's thresholds from crafted counters, and the checks on real engines
// whose cache counters were driven through the cache manager itself.
#include <gtest/gtest.h>

#include "core/single_file/engine_cache.h"
#include "metrics/health.h"
#include "metrics/repr.h"
#include "support/engine_fixture.h"

namespace zentoq::metrics {
namespace {

using test::close_ok;
using test::open_ok;
using test::ScratchDir;

// Tries the threshold helpers on bare numbers, then runs run_health_checks on real engines and
// compares whole entries, message text included. The engine tests move the cache counters by real
// lookups through TEST_cache().TEST_with. Results are read by position: the delta entry sits at
// index 1, and an engine opened with a cache adds the cache entry at index 2.
TEST(HealthThresholdTest, CacheEfficiency) {
  struct Case {
    uint64_t prop_hits, prop_misses, trav_hits, trav_misses;
    bool passed;
    const char* message;
  };
  // Both layers are summed before the rate is taken: {0, 50, 0, 49} makes 99 lookups and passes at
  // 0.0%, while {0, 100, 0, 0} makes 100 and fails. From there on a rate of exactly 50% still
  // fails, and 51 hits in 100 pass.
  const Case cases[] = {
      {0, 0, 0, 0, true, "Cache hit rate: 100.0%"},
      {0, 99, 0, 0, true, "Cache hit rate: 0.0%"},  // fewer than 100 lookups
      {0, 50, 0, 49, true, "Cache hit rate: 0.0%"},
      {50, 50, 0, 0, false, "Low cache hit rate: 50.0% - consider adjusting cache size"},
      {25, 25, 25, 25, false, "Low cache hit rate: 50.0% - consider adjusting cache size"},
      {51, 49, 0, 0, true, "Cache hit rate: 51.0%"},
      {0, 0, 51, 49, true, "Cache hit rate: 51.0%"},
      {0, 100, 0, 0, false, "Low cache hit rate: 0.0% - consider adjusting cache size"},
      {1, 199, 0, 0, false, "Low cache hit rate: 0.5% - consider adjusting cache size"},
      {3, 797, 0, 0, false, "Low cache hit rate: 0.4% - consider adjusting cache size"},  // 0.375: to even
  };
  for (const Case& c : cases) {
    const HealthCheckEntry e = cache_efficiency_check(c.prop_hits, c.prop_misses, c.trav_hits, c.trav_misses);
    EXPECT_EQ(e, (HealthCheckEntry{"cache_efficiency", c.passed, c.message}));
  }
}

TEST(HealthThresholdTest, DeltaSize) {
  EXPECT_EQ(delta_size_check(0), (HealthCheckEntry{"delta_size", true, "Delta size is reasonable (0 entries)"}));
  EXPECT_EQ(delta_size_check(99'999),
            (HealthCheckEntry{"delta_size", true, "Delta size is reasonable (99999 entries)"}));
  // 99'999 is the last count that passes, so the bound of 100'000 itself already counts as large.
  const HealthCheckEntry large = delta_size_check(100'000);
  EXPECT_EQ(large, (HealthCheckEntry{"delta_size", false, "Delta is large (100000 entries) - consider checkpointing"}));
  EXPECT_EQ(repr(large),
            "HealthCheckEntry(delta_size: FAIL - Delta is large (100000 entries) - consider checkpointing)");
}

SingleFileOpenOptions cached_options() {
  SingleFileOpenOptions o = test::small_options();
  // The cache has to be configured here: the test below needs a non-null manager and a third check
  // entry.
  o.cache = CacheOptions{};
  return o;
}

TEST(HealthCheckTest, QueryCacheCountersChangeNothing) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), cached_options());
  db->TEST_cache().TEST_with([](CacheManager* c) {
    ASSERT_NE(c, nullptr);
    // 500 misses are well past the 100 lookups at which the rate starts to matter, so the check
    // would fail if the query layer entered into it.
    for (int i = 0; i < 500; ++i) EXPECT_EQ(c->get_query("q"), nullptr);
  });
  HealthCheckResult r = run_health_checks(*db);
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[2], (HealthCheckEntry{"cache_efficiency", true, "Cache hit rate: 100.0%"}));
  EXPECT_TRUE(r.healthy);

  // 100 property lookups, 50 of them hits: the check fails and the result is unhealthy.
  db->TEST_cache().TEST_with([](CacheManager* c) {
    // A stored nullopt is a cached answer too: looking up (1, 1) is a hit, while (2, 1) was never
    // put and is a miss.
    c->put_node_prop(1, 1, std::nullopt);
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(c->get_node_prop(1, 1).has_value());
      EXPECT_FALSE(c->get_node_prop(2, 1).has_value());
    }
  });
  r = run_health_checks(*db);
  EXPECT_EQ(r.checks[2],
            (HealthCheckEntry{"cache_efficiency", false, "Low cache hit rate: 50.0% - consider adjusting cache size"}));
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(repr(r), "HealthCheckResult(healthy=false, passed=2/3)");
  close_ok(std::move(db));
}

TEST(HealthCheckTest, DeltaCountTakesMapEntries) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db->begin());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(*db->create_node(std::nullopt));
  ASSERT_TRUE(db->commit());
  // Without this checkpoint the second transaction would start with four created entries in the
  // delta.
  ASSERT_TRUE(db->checkpoint());
  ASSERT_TRUE(db->begin());
  ASSERT_TRUE(db->add_edge(ids[0], 1, ids[1]));                         // 1 out entry (node 0), 1 in entry (node 1)
  ASSERT_TRUE(db->add_edge(ids[0], 1, ids[2]));                         // + 1 in entry
  ASSERT_TRUE(db->delete_edge(ids[3], 1, ids[0]));                      // deleted-edge maps do not count
  ASSERT_TRUE(db->set_node_prop(ids[3], 1, PropertyValue::of_int(1)));  // 1 modified node
  ASSERT_TRUE(db->delete_node(ids[2]));                                 // 1 deleted node; its added in-edges go with it
  ASSERT_TRUE(db->create_node(std::nullopt));                           // 1 created node
  ASSERT_TRUE(db->commit());
  const HealthCheckResult r = run_health_checks(*db);
  ASSERT_EQ(r.checks.size(), 2u);
  // Map entries are summed, not edges: the edge to ids[1] keeps node 0's single out entry alive
  // after ids[2] is gone, giving 1 + 1 + 1 + 1 + 1 = 5.
  const uint64_t expected = db->read_delta([](const DeltaState& d) {
    return d.created_nodes().size() + d.deleted_nodes().size() + d.modified_nodes().size() +
           d.out_edges_added().size() + d.in_edges_added().size();
  });
  EXPECT_EQ(expected, 5u);
  EXPECT_EQ(r.checks[1], delta_size_check(expected));
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::metrics
