// The metrics snapshot's pieces from crafted inputs (a delta built here, cache counters,
// replication statuses, clock readings) and the states Python cannot reach: a path that
// is not UTF-8, a clock before the epoch, counts that wrap.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "metrics/repr.h"
#include "metrics/snapshot.h"
#include "mvcc/tx_manager.h"
#include "support/engine_fixture.h"

namespace zentoq::metrics {
namespace {

using test::close_ok;
using test::open_ok;
using test::ScratchDir;

// Feeds small hand-made inputs to the functions that build the parts of a metrics snapshot, and
// compares the resulting figures and their repr text. Memory costs, cache rates, replication lag,
// clock readings and wrapping counts are tried this way without opening an engine. The two
// CollectTest cases then open a real one and read the parts back from the single DatabaseMetrics
// that collect_database_metrics returns. Unsigned counters come out as signed 64-bit figures, so
// kMax reads as -1 in several expectations, while the commit token keeps its unsigned form.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

SharedValue int_value(int64_t v) { return std::make_shared<const PropertyValue>(PropertyValue::of_int(v)); }

// Each kind of delta entry alone, with its cost; then all of them together.
TEST(DeltaEstimateTest, EveryEntryHasItsCost) {
  struct Case {
    const char* name;
    void (*fill)(DeltaState&);
    int64_t bytes;
  };
  // A created node costs 100, and a key adds 40 for its key-index entry. An edge costs 48 because
  // it is held twice, as an out pair at its source and an in pair at its target, at 24 bytes each.
  const Case cases[] = {
      {"empty", [](DeltaState&) {}, 0},
      {"created node", [](DeltaState& d) { d.create_node(1, std::nullopt); }, 100},
      {"created node with a key (key index)", [](DeltaState& d) { d.create_node(1, "k"); }, 140},
      {"deleted node", [](DeltaState& d) { d.delete_node(7); }, 8},
      {"modified node", [](DeltaState& d) { d.set_node_prop(7, 1, int_value(1)); }, 100},
      {"added edge: out and in pairs", [](DeltaState& d) { d.add_edge(7, 1, 8); }, 48},
      {"deleted edge: out and in pairs", [](DeltaState& d) { d.delete_edge(7, 1, 8); }, 48},
      {"edge property entry", [](DeltaState& d) { d.set_edge_prop(7, 1, 8, 2, int_value(1)); }, 50},
      {"two pairs of one source",
       [](DeltaState& d) {
         // The two edges differ only in the middle argument and still make 2 out + 2 in pairs: 4 *
         // 24 = 96, with no saving for the shared source.
         d.add_edge(7, 1, 8);
         d.add_edge(7, 2, 8);
       },
       96},
      {"all together",
       [](DeltaState& d) {
         d.create_node(1, "a");
         d.create_node(2, "b");
         d.create_node(3, std::nullopt);
         // Nodes 100 and 50 were not created in this delta, so they get a deleted entry (8) and a
         // modified entry (100) of their own. The whole case comes to 682 bytes.
         d.delete_node(100);
         d.set_node_prop(50, 1, int_value(1));
         d.add_edge(1, 7, 2);
         d.add_edge(1, 7, 3);
         d.delete_edge(60, 7, 61);
         d.set_edge_prop(1, 7, 2, 1, int_value(2));
       },
       // 3 created + 1 modified, 1 deleted, 6 pairs (2 out + 2 in added, 1 + 1 deleted),
       // 1 edge property entry, 2 keys.
       400 + 8 + 6 * 24 + 50 + 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeltaState d;
    c.fill(d);
    EXPECT_EQ(delta_estimate_bytes(d.sizes(true)), c.bytes);
  }
}

TEST(MemoryEstimateTest, CacheAndSnapshotCostsAndTheTotal) {
  // The last two figures of each layer are its size and capacity. The layers stand in the order
  // property, traversal, query, so 3, 2 and 1 entries cost 300 + 400 + 500 = 1200.
  CacheMetrics cache = cache_metrics(CacheStats{{0, 0, 3, 10}, {0, 0, 2, 10}, {0, 0, 1, 10}});
  DbStats stats;
  stats.snapshot_nodes = 4;
  stats.snapshot_edges = 5;
  const MemoryMetrics m = memory_metrics(1000, cache, stats);
  EXPECT_EQ(m.cache_estimate_bytes, 3 * 100 + 2 * 200 + 500);
  EXPECT_EQ(m.snapshot_bytes, 4 * 50 + 5 * 20);
  EXPECT_EQ(m.total_estimate_bytes, 1000 + 1200 + 300);
  // With no cache and zeroed statistics the total is 0, so the estimate has no fixed base cost.
  EXPECT_EQ(memory_metrics(0, cache_metrics(std::nullopt), DbStats{}).total_estimate_bytes, 0);
  // Only the total is scaled in the text, 2048 to 2.0 KB; the three parts are printed as plain
  // byte counts.
  EXPECT_EQ(repr(MemoryMetrics{1000, 548, 500, 2048}),
            "MemoryMetrics(total=2.0 KB, delta=1000, cache=548, snapshot=500)");
  EXPECT_EQ(format_bytes_human(MemoryMetrics{1000, 548, 500, 2048}.total_estimate_bytes), "2.0 KB");
}

TEST(CacheLayerTest, RatesFromCounters) {
  struct Case {
    CacheLayerStats in;
    double hit_rate;
    double utilization;
    const char* layer_repr;
    const char* cache_percent;
  };
  // hit_rate is a fraction and utilization a percentage: {1, 2, 5, 20} gives 1 / (1 + 2) and 5 /
  // 20 * 100 = 25. With no lookups, or with a capacity of 0, the figure is 0 instead of the result
  // of a division by zero.
  const Case cases[] = {
      {{0, 0, 0, 0}, 0.0, 0.0, "CacheLayerMetrics(hit_rate=0.00%, size=0/0)", "0.0"},
      {{1, 2, 5, 20}, 1.0 / 3.0, 25.0, "CacheLayerMetrics(hit_rate=33.33%, size=5/20)", "33.3"},
      {{2, 0, 20, 20}, 1.0, 100.0, "CacheLayerMetrics(hit_rate=100.00%, size=20/20)", "100.0"},
      {{0, 7, 0, 30}, 0.0, 0.0, "CacheLayerMetrics(hit_rate=0.00%, size=0/30)", "0.0"},
      // 1/8 = 12.5% exactly: the tie at one decimal goes to the even digit.
      {{1, 7, 1, 3}, 0.125, 100.0 / 3.0, "CacheLayerMetrics(hit_rate=12.50%, size=1/3)", "12.5"},
      {{1, 15, 0, 1}, 0.0625, 0.0, "CacheLayerMetrics(hit_rate=6.25%, size=0/1)", "6.2"},
  };
  for (const Case& c : cases) {
    const CacheLayerMetrics m = cache_layer_metrics(c.in);
    EXPECT_EQ(m.hits, static_cast<int64_t>(c.in.hits));
    EXPECT_EQ(m.misses, static_cast<int64_t>(c.in.misses));
    EXPECT_DOUBLE_EQ(m.hit_rate, c.hit_rate);
    EXPECT_DOUBLE_EQ(m.utilization_percent, c.utilization);
    EXPECT_EQ(repr(m), c.layer_repr);
    // The case's counters go into the property layer alone, and the two value-initialised layers
    // must print 0.0%. This text has one decimal where the layer's own has two, so 6.25% there is
    // 6.2% here.
    CacheMetrics all = cache_metrics(CacheStats{c.in, {}, {}});
    EXPECT_EQ(repr(all),
              fmt::format("CacheMetrics(enabled=true, property={}%, traversal=0.0%, query=0.0%)", c.cache_percent));
  }
  EXPECT_EQ(repr(cache_metrics(std::nullopt)),
            "CacheMetrics(enabled=false, property=0.0%, traversal=0.0%, query=0.0%)");
  EXPECT_EQ(cache_metrics(std::nullopt), CacheMetrics{});
}

// Status fields not set here keep their defaults. Each replica is given as its name and then
// {epoch, applied log index}.
replication::PrimaryReplicationStatus primary_status(
    uint64_t epoch, uint64_t head, std::vector<std::pair<std::string, replication::ReplicaProgress>> r) {
  replication::PrimaryReplicationStatus s;
  s.epoch = epoch;
  s.head_log_index = head;
  s.replicas = std::move(r);
  return s;
}

TEST(PrimaryBlockTest, CountsLagAndMinimumOverTheReplicas) {
  struct Case {
    const char* name;
    replication::PrimaryReplicationStatus status;
    int64_t count, stale, max_lag;
    std::optional<int64_t> min_applied;
  };
  // In the second row the primary is at epoch 2 with head 10. Replica a lags 10 - 7 = 3, b is
  // ahead and lags 0, c is on an older epoch and lags by the whole head, 10, and d on a newer
  // epoch adds nothing. c and d count as stale, and the minimum, 7, is taken over a and b alone.
  const Case cases[] = {
      {"none", primary_status(2, 10, {}), 0, 0, 0, std::nullopt},
      {"behind, ahead, older, newer",
       primary_status(2, 10, {{"a", {2, 7}}, {"b", {2, 12}}, {"c", {1, 9}}, {"d", {3, 0}}}), 4, 2, 10, 7},
      {"current epoch only: the largest lag", primary_status(2, 10, {{"a", {2, 7}}, {"b", {2, 4}}}), 2, 0, 6, 4},
      {"ahead of the head adds no lag", primary_status(2, 10, {{"a", {2, 15}}}), 1, 0, 0, 15},
      {"only other epochs: no minimum", primary_status(2, 10, {{"c", {1, 9}}, {"d", {3, 0}}}), 2, 2, 10, std::nullopt},
      {"a newer epoch alone adds no lag", primary_status(2, 10, {{"d", {3, 0}}}), 1, 1, 0, std::nullopt},
      {"the head wraps as a signed figure", primary_status(1, kMax, {{"c", {0, 0}}}), 1, 1, -1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrimaryReplicationMetrics p = primary_metrics(c.status);
    EXPECT_EQ(p.replica_count, c.count);
    EXPECT_EQ(p.stale_epoch_replica_count, c.stale);
    // In the wrapping row the replica's older epoch makes the lag the whole head, kMax, which
    // reads as -1 once signed.
    EXPECT_EQ(p.max_replica_lag, c.max_lag);
    EXPECT_EQ(p.min_replica_applied_log_index, c.min_applied);
  }
}

TEST(PrimaryBlockTest, CopiedFieldsTokenAndPath) {
  replication::PrimaryReplicationStatus s = primary_status(1, 3, {});
  s.retained_floor = 0;
  s.append_attempts = 3;
  s.append_failures = 0;
  s.append_successes = 3;
  // The literal is split after the escape because a hex escape takes in each hex digit that
  // follows, and the first two letters of "car" are hex digits.
  s.sidecar_path =
      "/tmp/side\xff"
      "car";
  PrimaryReplicationMetrics p = primary_metrics(s);
  EXPECT_EQ(p.last_token, std::nullopt);
  // The byte FF cannot occur in UTF-8, so it is replaced by U+FFFD, whose encoding is EF BF BD.
  EXPECT_EQ(p.sidecar_path,
            "/tmp/side\xEF\xBF\xBD"
            "car");
  EXPECT_EQ((std::tuple{p.append_attempts, p.append_failures, p.append_successes}), (std::tuple{3, 0, 3}));
  // The replica count in the text includes c and d, although their epochs differ from the
  // primary's epoch 1.
  s.replicas = {{"a", {1, 1}}, {"b", {1, 5}}, {"c", {0, 2}}, {"d", {2, 0}}};
  EXPECT_EQ(repr(primary_metrics(s)), "PrimaryReplicationMetrics(epoch=1, head=3, retained_floor=0, replicas=4)");
  s.last_token = replication::CommitToken{2, 41};
  EXPECT_EQ(primary_metrics(s).last_token, "2:41");
  s.last_token = replication::CommitToken{kMax, 0};
  EXPECT_EQ(primary_metrics(s).last_token, "18446744073709551615:0");  // the token keeps the unsigned form
}

// The replica's status record as the replica role copies it (field names of its record).
struct ReplicaStatusRecord {
  // replica_metrics accepts this test's own type, so it relies on the field names alone; renaming
  // a field here would stop the test from compiling.
  uint64_t applied_epoch = 0;
  uint64_t applied_log_index = 0;
  std::optional<std::string> last_error;
  bool needs_reseed = false;
};

TEST(ReplicationBlockTest, RoleFollowsTheBlock) {
  // The role is not passed in: it follows from which of the two optional blocks is set, and
  // neither means disabled.
  const ReplicationMetrics none = replication_metrics(std::nullopt, std::nullopt);
  EXPECT_FALSE(none.enabled);
  EXPECT_EQ(none.role, "disabled");
  EXPECT_EQ(repr(none), "ReplicationMetrics(enabled=false, role='disabled')");

  const ReplicationMetrics primary = replication_metrics(primary_metrics(primary_status(1, 0, {})), std::nullopt);
  EXPECT_EQ(repr(primary), "ReplicationMetrics(enabled=true, role='primary')");
  EXPECT_FALSE(primary.replica);

  const ReplicaReplicationMetrics r = replica_metrics(ReplicaStatusRecord{3, kMax, std::string(), true});
  EXPECT_EQ(r.applied_log_index, -1);
  EXPECT_EQ(r.last_error, std::string());
  const ReplicationMetrics replica = replication_metrics(std::nullopt, r);
  EXPECT_EQ(repr(replica), "ReplicationMetrics(enabled=true, role='replica')");
  EXPECT_EQ(repr(*replica.replica), "ReplicaReplicationMetrics(epoch=3, applied_log_index=-1, needs_reseed=true)");
}

TEST(WallClockTest, MillisecondsAndTheEpoch) {
  struct Case {
    ClockReading r;
    int64_t ms;
  };
  // Nanoseconds are cut, not rounded: 999'999 ns is still 0 ms, and 123'456'789 ns adds 123.
  // Readings before the epoch give 0, including the lowest second count, which would overflow if
  // multiplied by 1000.
  const Case cases[] = {
      {{0, 0}, 0},
      {{0, 999'999}, 0},
      {{0, 1'000'000}, 1},
      {{1'700'000'000, 123'456'789}, 1'700'000'000'123},
      {{-1, 999'999'999}, 0},  // 1 ns before the epoch
      {{std::numeric_limits<int64_t>::min(), 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(wall_clock_ms(c.r), c.ms) << c.r.seconds << "s " << c.r.nanos << "ns";
  const int64_t before = wall_clock_ms(system_wall_clock());
  // A result in seconds would be about a thousand times smaller and fail, so this pins the unit on
  // the real clock. It depends on the host's clock being set to a later time than this bound.
  EXPECT_GT(before, 1'600'000'000'000);
}

TEST(DataMetricsTest, SumsAndDifferencesWrap) {
  DbStats s;
  s.snapshot_nodes = 2;
  s.delta_nodes_created = 1;
  s.delta_nodes_deleted = 5;
  s.snapshot_edges = kMax;  // -1 as a signed figure
  s.delta_edges_added = 0;
  const DataMetrics d = data_metrics(s, DeltaSizes{});
  // 2 + 1 - 5 = -2: the count is not clamped at zero.
  EXPECT_EQ(d.node_count, -2);
  EXPECT_EQ(d.edge_count, -1);
  EXPECT_EQ(repr(d), "DataMetrics(nodes=-2, edges=-1, gen=0)");
}

TEST(MvccMinimumTest, OnlyActiveEntriesLowerIt) {
  // The minimum starts at the timestamp the next transaction would get and is lowered by
  // the start of each active transaction; finished entries still in the table do not.
  mvcc::TxManager tm(1, 5);
  EXPECT_EQ(tm.stats().min_active_ts, 5u);
  const mvcc::TxBegin old = tm.begin();
  const mvcc::TxBegin reader = tm.begin();
  tm.record_write(old.tx_id, mvcc::ConflictKey::node(1));
  auto c = tm.commit(old.tx_id, 0);
  ASSERT_TRUE(c);
  tm.finish_commit(c->commit_ts);
  const mvcc::TxBegin late = tm.begin();
  // The commit in between must have moved the timestamps on; with equal starts the checks below
  // could not tell reader from late.
  EXPECT_GT(late.start_ts, reader.start_ts);
  EXPECT_EQ(tm.stats().min_active_ts, reader.start_ts);
  tm.abort(reader.tx_id);
  EXPECT_EQ(tm.stats().min_active_ts, late.start_ts);
  tm.abort(late.tx_id);
  // Nothing is active any more, so no start timestamp lowers the minimum.
  EXPECT_EQ(tm.stats().min_active_ts, tm.read_ts());
  // The figures are all different, so a swap between two of the compared fields would show.
  const MvccMetrics m = mvcc_metrics(mvcc::MvccStats{1, 9, 2, 3, 4, 5, 6});
  EXPECT_EQ((std::tuple{m.enabled, m.active_transactions, m.min_active_timestamp, m.versions_pruned, m.gc_runs,
                        m.committed_writes_size, m.committed_writes_pruned}),
            (std::tuple{true, 1, 9, 2, 3, 5, 6}));
  EXPECT_EQ(repr(m), "MvccMetrics(enabled=true, active_tx=1, gc_runs=3)");
}

// Passed to collect_database_metrics as its clock; five seconds before the epoch must show as a
// collected_at of 0.
ClockReading before_epoch() { return ClockReading{-5, 0}; }

// A real engine at a path that is not UTF-8, read with a clock before the epoch.
TEST(CollectTest, PathNotUtf8AndClockBeforeEpoch) {
  ScratchDir dir;
  // E2 82 is a truncated three-byte sequence (one maximal invalid subpart), FF alone
  // another.
  const std::string path = dir.file(
      "a\xE2\x82"
      "b\xFF"
      "c.zentoq");
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  const DatabaseMetrics m = collect_database_metrics(*db, before_epoch);
  EXPECT_EQ(m.collected_at, 0);
  const std::string expected_tail =
      "a\xEF\xBF\xBD"
      "b\xEF\xBF\xBD"
      "c.zentoq";
  // The scratch directory in front of the name varies, so only the tail is compared. The size is
  // asserted first because the unsigned subtraction in the next line would wrap on a shorter path.
  ASSERT_GE(m.path.size(), expected_tail.size());
  EXPECT_EQ(m.path.substr(m.path.size() - expected_tail.size()), expected_tail);
  EXPECT_TRUE(m.is_single_file);
  EXPECT_FALSE(m.mvcc);
  EXPECT_EQ(m.replication, ReplicationMetrics{});
  EXPECT_EQ(repr(m), fmt::format("DatabaseMetrics(path='{}', nodes=0, edges=0, memory=0 B)", m.path));
  close_ok(std::move(db));
}

// The in-edge maps count in the estimate but not in the statistics' edge figures.
TEST(CollectTest, CommittedDeltaEstimateAndCounts) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db->begin());
  auto a = db->create_node("a");
  auto b = db->create_node(std::nullopt);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(db->add_edge(*a, 1, *b));
  ASSERT_TRUE(db->add_edge(*b, 1, *a));
  ASSERT_TRUE(db->commit());
  const DatabaseMetrics m = collect_database_metrics(*db);
  EXPECT_EQ(m.data.delta_edges_added, 2);
  EXPECT_EQ(m.data.edge_count, 2);
  // Two nodes, two edges held as 2 out + 2 in pairs, and one key: 200 + 96 + 40 = 336 bytes.
  EXPECT_EQ(m.memory.delta_estimate_bytes, 2 * 100 + 4 * 24 + 40);
  // Nothing has been checkpointed, so the snapshot part is 0 and the delta makes up the whole
  // total.
  EXPECT_EQ(m.memory.total_estimate_bytes, m.memory.delta_estimate_bytes);
  close_ok(std::move(db));
}

TEST(FormatBytesTest, Table) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // Bytes print whole, KB and MB with one decimal, GB with two. The unit is picked before
  // rounding, so 1048575 stays in KB and prints as 1024.0 KB, not 1.0 MB. Negative counts fall
  // below the first step of 1024 and stay in bytes, however large their magnitude, and GB is the
  // top unit even for the largest int64_t.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25: a tie, to the even digit
      {1408, "1.4 KB"},  // 1.375: a tie, to the even digit
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.00 GB"},
      {1073741824 + 134217728, "1.12 GB"},  // 1.125: a tie at two decimals
      {1073741824 + 402653184, "1.38 GB"},  // 1.375
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
      {std::numeric_limits<int64_t>::max(), "8589934592.00 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes_human(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace zentoq::metrics
