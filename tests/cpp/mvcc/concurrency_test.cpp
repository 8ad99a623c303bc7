#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "fake_committed_state.h"
#include "mvcc/mvcc_manager.h"

namespace zentoq::mvcc {
namespace {

using test::FakeCommittedState;
using test::int_value;

// 32 threads increment one property in read-modify-write transactions, the way the
// engine runs them: snapshot read (version chain, else the shared delta), keys recorded,
// validation, then publishing and the delta merge under the delta lock, then the end of
// the in-flight window. The collector runs back to back with the shortest retention and
// depth. Every committed increment must be counted exactly once.
TEST(MvccConcurrencyTest, ConflictingIncrementsAreCountedOnce) {
  auto opened = MvccManager::open({.gc_interval_ms = 0, .retention_ms = 0, .max_chain_depth = 1}, 1, 1, {});
  ASSERT_TRUE(opened);
  MvccManager& m = **opened;
  std::shared_mutex delta_mu;
  FakeCommittedState delta;
  delta.nodes[1] = std::nullopt;
  delta.node_props[{1, 1}] = int_value(0);

  std::atomic<uint64_t> committed{0};
  std::atomic<uint64_t> conflicts{0};
  std::atomic<uint64_t> other_errors{0};
  const ConflictKey key = ConflictKey::node_prop(1, 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);

  auto worker = [&] {
    std::vector<VisibleProp> overlay;
    while (std::chrono::steady_clock::now() < deadline) {
      const TxBegin b = m.tx_manager().lock()->begin();
      const ReadView view{b.tx_id, b.start_ts};
      int64_t seen = 0;
      {
        auto chains = m.chains().lock();
        chains->visible_node_props(1, view, overlay);
      }
      if (!overlay.empty()) {
        seen = *overlay.front().value->as_int();
      } else {
        std::shared_lock lock(delta_mu);
        seen = *delta.node_prop(1, 1)->as_int();
      }
      {
        auto tm = m.tx_manager().lock();
        tm->record_read(b.tx_id, key);
        tm->record_write(b.tx_id, key);
      }
      auto ticket = commit_transaction(m.tx_manager(), b.tx_id);
      if (!ticket) {
        ++(ticket.error().kind() == DbErrorKind::TransactionConflict ? conflicts : other_errors);
        continue;
      }
      const TxChanges changes{.node_props = {{1, 1, int_value(seen + 1)}}};
      {
        std::unique_lock lock(delta_mu);
        auto chains = m.chains().lock();
        publish_versions(*chains, changes, delta, {b.tx_id, ticket->commit_ts(), ticket->others_active()});
        delta.apply(changes);
      }
      ticket->finish();
      ++committed;
    }
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < 32; ++i) threads.emplace_back(worker);
  threads.clear();
  m.stop_gc_thread();

  EXPECT_EQ(other_errors.load(), 0u);
  EXPECT_GT(committed.load(), 0u);
  EXPECT_GT(conflicts.load(), 0u);
  EXPECT_EQ(*delta.node_prop(1, 1)->as_int(), static_cast<int64_t>(committed.load()));
  const uint64_t now = m.tx_manager().lock()->read_ts();
  const PropView latest = m.chains().lock()->visible_node_prop(1, 1, ReadView{0, now});
  if (latest.kind == PropView::Kind::Value) {
    EXPECT_EQ(*latest.value->as_int(), static_cast<int64_t>(committed.load()));
  }
  const MvccStats s = m.stats();
  EXPECT_EQ(s.active_transactions, 0u);
  EXPECT_GT(s.gc_runs, 1u);
}

}  // namespace
}  // namespace zentoq::mvcc
