#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "fake_committed_state.h"
#include "mvcc/collector.h"
#include "mvcc/mvcc_manager.h"

namespace zentoq::mvcc {
namespace {

using test::FakeCommittedState;
using test::int_value;

std::vector<uint64_t> stamps(const auto& chain) {
  std::vector<uint64_t> out;
  for (const auto& v : chain) out.push_back(v.commit_ts);
  return out;
}

// The depth cut and the horizon prune on one node chain and one property chain holding
// versions with the same timestamps (newest first).
struct DepthCase {
  const char* name;
  std::vector<uint64_t> chain;
  std::vector<uint64_t> readers;
  uint64_t horizon;
  uint64_t depth;
  std::vector<uint64_t> node_left;
  std::vector<uint64_t> prop_left;
  uint64_t by_horizon;  // per chain
};

TEST(CollectorTest, HorizonPruneAndDepthCut) {
  const DepthCase cases[] = {
      {"depth 0: records cut to the newest, properties uncut", {9, 8, 7}, {10}, 1, 0, {9}, {9, 8, 7}, 0},
      {"depth 1 keeps what an open reader needs", {9, 8, 7}, {8, 10}, 1, 1, {9, 7}, {9, 7}, 0},
      {"depth 2 drops versions between readers", {9, 8, 7, 6, 5}, {6, 10}, 1, 2, {9, 8, 5}, {9, 8, 5}, 0},
      {"chains within the depth are left alone", {9, 8, 7}, {10}, 1, 10, {9, 8, 7}, {9, 8, 7}, 0},
      {"a base version only an open reader needs stays", {9, 0}, {5, 10}, 1, 1, {9, 0}, {9, 0}, 0},
      {"horizon keeps the newest version below it", {9, 8, 7, 6}, {8, 10}, 8, 10, {9, 8, 7}, {9, 8, 7}, 1},
      {"horizon above the head removes the chain", {5, 4}, {10}, 6, 10, {}, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionChainStore store;
    for (auto it = c.chain.rbegin(); it != c.chain.rend(); ++it) {
      store.append_node_version(1, std::nullopt, *it == 0 ? 0 : 100 + *it, *it);
      store.append_node_prop_version(1, 1, int_value(static_cast<int64_t>(*it)), *it == 0 ? 0 : 100 + *it, *it);
    }
    const PruneCounts counts = store.prune(c.horizon, c.readers, c.depth);
    EXPECT_EQ(stamps(store.node_chain(1)), c.node_left);
    EXPECT_EQ(stamps(store.node_prop_chain(1, 1)), c.prop_left);
    EXPECT_EQ(counts.by_horizon, 2 * c.by_horizon);
    EXPECT_EQ(counts.by_depth, (c.chain.size() - c.by_horizon) * 2 - c.node_left.size() - c.prop_left.size());
    EXPECT_EQ(store.version_count(), c.node_left.size() + c.prop_left.size());
    // Every reader still sees what it saw before the pass.
    for (uint64_t s : c.readers) {
      uint64_t expected = 0;
      bool found = false;
      for (uint64_t ts : c.chain) {
        if (ts < s) {
          expected = ts;
          found = true;
          break;
        }
      }
      const PropView pv = store.visible_node_prop(1, 1, ReadView{1, s});
      if (c.prop_left.empty()) continue;  // chain gone: the current state answers
      ASSERT_EQ(pv.kind == PropView::Kind::Value, found) << s;
      if (found) {
        EXPECT_EQ(*pv.value->as_int(), static_cast<int64_t>(expected)) << s;
      }
    }
  }
}

// A small database history: commits at wall-clock 1000 ms each publishing property (1, 1).
struct History {
  Guarded<TxManager> tm{1, 1};
  Guarded<VersionChainStore> chains;
  Guarded<MvccGc> gc{MvccGcOptions{.interval_ms = 0, .retention_ms = 500, .max_chain_depth = 10}};
  FakeCommittedState committed;
  int64_t value = 0;

  uint64_t commit_change(uint64_t now_ms = 1000) {
    const uint64_t id = tm.lock()->begin().tx_id;
    tm.lock()->record_write(id, ConflictKey::node_prop(1, 1));
    auto ticket = commit_transaction(tm, id, now_ms);
    EXPECT_TRUE(ticket);
    const TxChanges changes{.node_props = {{1, 1, int_value(++value)}}};
    publish_versions(*chains.lock(), changes, committed, {id, ticket->commit_ts(), true});
    committed.apply(changes);
    return ticket->commit_ts();
  }

  PassReport pass(uint64_t now_ms) {
    auto t = tm.lock();
    auto c = chains.lock();
    auto g = gc.lock();
    return run_pass(t, c, g, now_ms);
  }
};

TEST(CollectorTest, PassWithoutReadersOrRecentCommitsRemovesEverything) {
  History h;
  h.commit_change();
  h.commit_change();
  EXPECT_EQ(h.chains.lock()->version_count(), 3u);  // base, 1, 2
  const PassReport r = h.pass(1501);
  EXPECT_EQ(r.horizon, 3u);  // the counter
  EXPECT_EQ(r.removed.by_horizon, 3u);
  EXPECT_EQ(h.chains.lock()->chain_count(), 0u);
  EXPECT_EQ(h.tm.lock()->commit_times_size(), 0u);
  auto g = h.gc.lock();
  EXPECT_EQ(g->versions_pruned(), 3u);
  EXPECT_EQ(g->passes(), 1u);
  EXPECT_EQ(g->last_pass_ms(), 1501u);
}

TEST(CollectorTest, RecentCommitsHoldTheHorizonUntilRetentionPasses) {
  History h;
  h.commit_change(1000);
  h.commit_change(1200);
  EXPECT_EQ(h.pass(1600).horizon, 2u);  // commit 1 is older than 500 ms, commit 2 is not
  EXPECT_EQ(stamps(h.chains.lock()->node_prop_chain(1, 1)), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(h.pass(1700).horizon, 2u);  // a commit exactly at the cutoff is retained
  EXPECT_EQ(h.tm.lock()->commit_times_size(), 1u);
  EXPECT_EQ(h.pass(1701).horizon, 3u);
  EXPECT_EQ(h.chains.lock()->chain_count(), 0u);
  EXPECT_EQ(h.gc.lock()->versions_pruned(), 3u);
}

TEST(CollectorTest, OpenTransactionKeepsTheVersionItNeeds) {
  History h;
  h.commit_change();                            // ts 1: value 1
  const TxBegin reader = h.tm.lock()->begin();  // start 2
  h.commit_change();                            // ts 2: value 2
  h.commit_change();                            // ts 3: value 3
  // Committed entries wait for the collector while the reader is open.
  EXPECT_EQ(h.tm.lock()->table_size(), 3u);
  const PassReport r = h.pass(10000);
  EXPECT_EQ(r.horizon, 2u);
  EXPECT_EQ(r.removed.by_horizon, 1u);  // the base version
  EXPECT_EQ(stamps(h.chains.lock()->node_prop_chain(1, 1)), (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_EQ(*h.chains.lock()->visible_node_prop(1, 1, ReadView{reader.tx_id, reader.start_ts}).value->as_int(), 1);
  EXPECT_EQ(h.tm.lock()->table_size(), 3u);  // commits 2 and 3 are not below the horizon
  h.tm.lock()->abort(reader.tx_id);
  h.pass(10000);
  EXPECT_EQ(h.chains.lock()->chain_count(), 0u);
  EXPECT_EQ(h.tm.lock()->table_size(), 0u);
}

TEST(CollectorTest, LockOrderIsEnforced) {
  History h;
  {
    auto c = h.chains.lock();
    EXPECT_THROW(h.tm.lock(), Panic);  // the collector takes these the other way round
    EXPECT_THROW(h.chains.lock(), Panic);
    auto g = h.gc.lock();
  }
  {
    auto g = h.gc.lock();
    EXPECT_THROW(h.chains.lock(), Panic);
  }
  auto t = h.tm.lock();
  auto c = h.chains.lock();
  auto g = h.gc.lock();
}

TEST(MvccManagerTest, OpenRebuildsRunsOnePassAndStarts) {
  const std::vector<ReplayedTx> replayed = {
      {5, {{ReplayedChange::NodeCreated{1, "a"}}, {ReplayedChange::NodeProp{1, 1, int_value(1)}}}},
      {6, {{ReplayedChange::Edge{{1, 1, 2}, true}}}},
  };
  auto m = MvccManager::open({.gc_interval_ms = 60000}, 7, 1, replayed);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->rebuilt_versions(), 3u);
  const MvccStats s = (*m)->stats();
  EXPECT_EQ(s.gc_runs, 1u);
  EXPECT_EQ(s.versions_pruned, 3u);
  EXPECT_EQ(s.active_transactions, 0u);
  EXPECT_EQ(s.min_active_ts, 3u);  // raised above the rebuilt timestamps
  EXPECT_GT(s.last_gc_time, 0u);
  EXPECT_EQ((*m)->chains().lock()->chain_count(), 0u);
  EXPECT_EQ((*m)->tx_manager().lock()->begin().tx_id, 7u);
}

TEST(MvccManagerTest, StopReturnsAtOnceAndIntervalZeroRunsBackToBack) {
  struct Case {
    uint64_t interval_ms;
    uint64_t min_runs;
  };
  for (const Case c : {Case{60000, 1}, Case{0, 20}}) {
    SCOPED_TRACE(c.interval_ms);
    auto m = MvccManager::open({.gc_interval_ms = c.interval_ms}, 1, 1, {});
    ASSERT_TRUE(m);
    // A loaded machine may schedule the thread late: wait for the passes, bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((*m)->stats().gc_runs < c.min_runs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto start = std::chrono::steady_clock::now();
    (*m)->stop_gc_thread();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    const uint64_t runs = (*m)->stats().gc_runs;
    EXPECT_GE(runs, c.min_runs);
    (*m)->stop_gc_thread();  // a second stop finds no thread
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ((*m)->stats().gc_runs, runs);
  }
  // Dropping a running manager stops its thread too.
  auto m = MvccManager::open({}, 1, 1, {});
  ASSERT_TRUE(m);
  const auto start = std::chrono::steady_clock::now();
  m->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace zentoq::mvcc
