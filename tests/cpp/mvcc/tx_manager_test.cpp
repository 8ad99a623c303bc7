#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mvcc/tx_manager.h"

namespace zentoq::mvcc {
namespace {

// Commits and ends the in-flight window at once, as the engine does after applying.
Result<CommitOutcome> commit_now(TxManager& tm, uint64_t tx, uint64_t now_ms = 1000) {
  auto r = tm.commit(tx, now_ms);
  if (r) tm.finish_commit(r->commit_ts);
  return r;
}

uint64_t commit_writes(TxManager& tm, const std::vector<ConflictKey>& keys) {
  const uint64_t id = tm.begin().tx_id;
  for (const auto& k : keys) tm.record_write(id, k);
  auto r = commit_now(tm, id);
  EXPECT_TRUE(r.has_value());
  return r ? r->commit_ts : 0;
}

// Each case runs two transactions, T1 (the one whose commit is judged) and T2, in the
// order the steps give; "" as expected text means T1 commits.
struct ConflictCase {
  const char* name;
  std::function<void(TxManager&, uint64_t& t1)> run;
  std::string expected;
};

TEST(TxManagerTest, ConflictRule) {
  const ConflictCase cases[] = {
      {"read of a key written by a commit after T1 began",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         const uint64_t t2 = tm.begin().tx_id;
         tm.record_write(t2, ConflictKey::node(5));
         ASSERT_TRUE(commit_now(tm, t2));
         tm.record_read(t1, ConflictKey::node(5));
         tm.record_write(t1, ConflictKey::node(6));
       },
       "Transaction 10 conflict on keys: [\"node:5\"]"},
      {"T1 began after the other commit",
       [](TxManager& tm, uint64_t& t1) {
         commit_writes(tm, {ConflictKey::node(5)});
         t1 = tm.begin().tx_id;
         tm.record_read(t1, ConflictKey::node(5));
         tm.record_write(t1, ConflictKey::node(5));
       },
       ""},
      {"no keys recorded: no check",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         commit_writes(tm, {ConflictKey::node(5)});
       },
       ""},
      {"only read, the other wrote and committed after T1 began",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         tm.record_read(t1, ConflictKey::node(5));
         commit_writes(tm, {ConflictKey::node(5)});
       },
       "Transaction 10 conflict on keys: [\"node:5\"]"},
      {"several keys, each listed once, sorted",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         tm.record_read(t1, ConflictKey::node(3));
         tm.record_write(t1, ConflictKey::node(3));
         tm.record_write(t1, ConflictKey::key("k"));
         tm.record_write(t1, ConflictKey::neighbors_out(3, std::nullopt));
         commit_writes(tm, {ConflictKey::key("k"), ConflictKey::node(3), ConflictKey::neighbors_out(3, 1)});
       },
       "Transaction 10 conflict on keys: [\"key:k\", \"node:3\"]"},
      {"neighbourhood with and without type are different keys",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         tm.record_read(t1, ConflictKey::neighbors_out(7, std::nullopt));
         commit_writes(tm, {ConflictKey::neighbors_out(7, 2)});
       },
       ""},
      {"keys recorded after the other commit still conflict",
       [](TxManager& tm, uint64_t& t1) {
         t1 = tm.begin().tx_id;
         commit_writes(tm, {ConflictKey::edge_prop(1, 2, 3, 4)});
         tm.record_write(t1, ConflictKey::edge_prop(1, 2, 3, 4));
       },
       "Transaction 10 conflict on keys: [\"edgeprop:1:2:3:4\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxManager tm(10, 1);
    uint64_t t1 = 0;
    c.run(tm, t1);
    const uint64_t active_before = tm.stats().active_count;
    auto r = commit_now(tm, t1);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), DbErrorKind::TransactionConflict);
      EXPECT_EQ(r.error().to_string(), c.expected);
      EXPECT_EQ(tm.find(t1), nullptr);  // aborted and removed
    }
    EXPECT_EQ(tm.stats().active_count, active_before - 1);
  }
}

TEST(TxManagerTest, LifecycleAndErrors) {
  TxManager tm(100, 7);
  const TxBegin a = tm.begin();
  const TxBegin b = tm.begin();
  EXPECT_EQ(a.tx_id, 100u);
  EXPECT_EQ(b.tx_id, 101u);
  EXPECT_EQ(a.start_ts, 7u);
  EXPECT_EQ(tm.stats().active_count, 2u);

  // A commit while another transaction is open keeps the entry as Committed.
  tm.record_write(a.tx_id, ConflictKey::node(1));
  auto ca = commit_now(tm, a.tx_id);
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->commit_ts, 7u);
  EXPECT_TRUE(ca->others_active);
  ASSERT_NE(tm.find(a.tx_id), nullptr);
  EXPECT_EQ(tm.find(a.tx_id)->status, TxStatus::Committed);
  EXPECT_EQ(tm.find(a.tx_id)->commit_ts, 7u);

  auto again = commit_now(tm, a.tx_id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "Internal error: Transaction 100 is not active (status: Committed)");
  auto unknown = commit_now(tm, 555);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "Internal error: Transaction 555 not found");

  // Keys recorded for finished or unknown transactions are dropped.
  tm.record_write(a.tx_id, ConflictKey::node(2));
  tm.record_read(555, ConflictKey::node(2));
  EXPECT_TRUE(tm.find(a.tx_id)->write_set.empty());

  // Read-only commit and rollback are aborts: the entry goes, nothing is checked.
  tm.record_read(b.tx_id, ConflictKey::node(1));
  tm.abort(b.tx_id);
  tm.abort(b.tx_id);
  tm.abort(999);
  EXPECT_EQ(tm.find(b.tx_id), nullptr);
  EXPECT_EQ(tm.stats().active_count, 0u);

  // The last commit with nobody active removes its own entry.
  const TxBegin c = tm.begin();
  auto cc = commit_now(tm, c.tx_id);
  ASSERT_TRUE(cc);
  EXPECT_FALSE(cc->others_active);
  EXPECT_EQ(tm.find(c.tx_id), nullptr);
  EXPECT_EQ(tm.counter(), 9u);
  EXPECT_EQ(tm.next_tx_id(), 103u);
}

TEST(TxManagerTest, KeyKeepsHighestCommitTimestamp) {
  TxManager tm(1, 1);
  const uint64_t first = commit_writes(tm, {ConflictKey::node(5), ConflictKey::node(6)});
  const uint64_t second = commit_writes(tm, {ConflictKey::node(5)});
  EXPECT_EQ(tm.committed_write_ts(ConflictKey::node(5)), second);
  EXPECT_EQ(tm.committed_write_ts(ConflictKey::node(6)), first);
  EXPECT_EQ(tm.stats().committed_writes_size, 2u);
}

std::vector<ConflictKey> node_keys(uint64_t from, uint64_t count) {
  std::vector<ConflictKey> keys;
  keys.reserve(count);
  for (uint64_t i = 0; i < count; ++i) keys.push_back(ConflictKey::node(from + i));
  return keys;
}

// Keys are written in commits of 1000 distinct keys; an old transaction may begin after
// `before` keys, and then `after` more keys follow.
struct PruneCase {
  const char* name;
  uint64_t before;
  bool old_reader;
  uint64_t after;
  uint64_t expected_size;
};

TEST(TxManagerTest, CommittedWritesPruning) {
  const PruneCase cases[] = {
      {"at the limit nothing is pruned", 100000, false, 0, 100000},
      {"one key over the limit cuts back to the target", 100000, false, 1, 50000},
      {"keys older than an open transaction go", 60000, true, 40001, 50000},
      {"keys at or above the horizon stay above the target", 30000, true, 70001, 70001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxManager tm(1, 1);
    uint64_t next = 0;
    auto write = [&](uint64_t n) {
      while (n > 0) {
        const uint64_t batch = std::min<uint64_t>(n, 1000);
        commit_writes(tm, node_keys(next, batch));
        next += batch;
        n -= batch;
      }
    };
    write(c.before);
    const TxBegin old = c.old_reader ? tm.begin() : TxBegin{};
    write(c.after);
    const TxManagerStats s = tm.stats();
    EXPECT_EQ(s.committed_writes_size, c.expected_size);
    EXPECT_EQ(s.committed_writes_pruned, c.before + c.after - c.expected_size);
    // What is left is the newest keys: every removed key is older than every kept one.
    const uint64_t removed = c.before + c.after - c.expected_size;
    for (uint64_t i = 0; i < next; i += 997) {
      EXPECT_EQ(tm.committed_write_ts(ConflictKey::node(i)).has_value(), i >= removed) << i;
    }
    if (c.old_reader) {
      // The open transaction still sees every conflict that concerns it.
      tm.record_read(old.tx_id, ConflictKey::node(next - 1));
      EXPECT_FALSE(commit_now(tm, old.tx_id));
    }
  }
}

TEST(TxManagerTest, RewrittenKeysDoNotGrowTheLogOrBlockPruning) {
  // A hot key rewritten by many commits counts once, and pruning later still finds the
  // oldest keys first.
  TxManager tm(1, 1);
  for (int i = 0; i < 5000; ++i) commit_writes(tm, {ConflictKey::key("hot")});
  EXPECT_EQ(tm.stats().committed_writes_size, 1u);
  for (uint64_t i = 0; i < 100; ++i) commit_writes(tm, node_keys(i * 1000, 1000));
  EXPECT_EQ(tm.stats().committed_writes_size, 50000u);
  EXPECT_FALSE(tm.committed_write_ts(ConflictKey::key("hot")).has_value());
  EXPECT_TRUE(tm.committed_write_ts(ConflictKey::node(99999)).has_value());
}

TEST(TxManagerTest, BeginDuringAnUnfinishedCommitSeesItAsConcurrent) {
  // T1 passed validation but its changes are not applied yet; T2 begins now and reads the
  // key T1 wrote. Had T2 been placed after T1, it would have read the old value and
  // committed over T1's write.
  TxManager tm(1, 1);
  const uint64_t t1 = tm.begin().tx_id;
  tm.record_write(t1, ConflictKey::node_prop(1, 1));
  auto c1 = tm.commit(t1, 0);
  ASSERT_TRUE(c1);
  const TxBegin t2 = tm.begin();
  EXPECT_EQ(t2.start_ts, c1->commit_ts);
  EXPECT_EQ(tm.read_ts(), c1->commit_ts);
  EXPECT_EQ(tm.stats().min_active_ts, c1->commit_ts);
  tm.finish_commit(c1->commit_ts);
  EXPECT_EQ(tm.read_ts(), tm.counter());
  tm.record_read(t2.tx_id, ConflictKey::node_prop(1, 1));
  tm.record_write(t2.tx_id, ConflictKey::node_prop(1, 1));
  auto c2 = commit_now(tm, t2.tx_id);
  ASSERT_FALSE(c2);
  EXPECT_EQ(c2.error().to_string(), "Transaction 2 conflict on keys: [\"nodeprop:1:1\"]");
  // A transaction begun after the finish commits.
  const uint64_t t3 = tm.begin().tx_id;
  tm.record_write(t3, ConflictKey::node_prop(1, 1));
  EXPECT_TRUE(commit_now(tm, t3));
}

TEST(TxManagerTest, TicketEndsTheInFlightWindowOnce) {
  Guarded<TxManager> g(1, 1);
  const uint64_t id = g.lock()->begin().tx_id;
  {
    auto ticket = commit_transaction(g, id, 0);
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->commit_ts(), 1u);
    EXPECT_EQ(g.lock()->read_ts(), 1u);
  }
  EXPECT_EQ(g.lock()->read_ts(), 2u);
  auto failed = commit_transaction(g, id, 0);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace zentoq::mvcc
