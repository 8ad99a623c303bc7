// Many threads running read-modify-write transactions on a few shared counters for about
// two seconds, with the collector running: every increment whose commit succeeded is in
// the final values exactly once (no lost update), nothing deadlocks, and a reopen
// replays the same values.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine_mvcc/mvcc_fixture.h"

namespace zentoq::test {
namespace {

constexpr int kThreads = 32;
constexpr int kCounters = 4;
constexpr uint32_t kValue = 1;

// Returns -1 for an absent node, a missing property or a non-integer value. The counters start at
// 0 and only grow, so a negative result can't be a real count.
int64_t value_of(const std::optional<PropertyValueMap>& props) {
  if (!props) return -1;
  auto it = props->find(kValue);
  return it == props->end() || !it->second.as_int() ? -1 : *it->second.as_int();
}

TEST(MvccStress, ConcurrentIncrementsAreNeverLost) {
  ScratchDir dir;
  // A 1 ms collector interval makes passes overlap the commits, unlike the one-hour default of
  // mvcc_options().
  SingleFileOpenOptions o = mvcc_options(1);
  o.wal_size = 64 * 1024 * 1024;
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  std::vector<uint64_t> counters;
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < kCounters; ++i) {
    counters.push_back(*db->create_node());
    expect_ok(db->set_node_prop(counters.back(), kValue, PropertyValue::of_int(0)));
  }
  ASSERT_EQ(commit_error(*db), "");

  std::atomic<bool> stop{false};
  std::atomic<int64_t> committed[kCounters] = {};
  std::atomic<int64_t> conflicts{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; !stop.load(); ++round) {
        // Thread t starts at counter t % 4 and moves on each round: thread 5 visits 1, 2, 3, 0.
        // Eight threads start on each counter, which provokes conflicts.
        const int c = static_cast<int>((t + round) % kCounters);
        if (!db->begin()) {
          ++failures;
          return;
        }
        // The read belongs to the same transaction as the write below, so v + 1 rests on this
        // transaction's view.
        const int64_t v = value_of(db->get_node_props(counters[c]));
        if (v < 0 || !db->set_node_prop(counters[c], kValue, PropertyValue::of_int(v + 1))) {
          ++failures;
          (void)db->rollback();
          return;
        }
        auto r = db->commit();
        if (r) {
          ++committed[c];
        } else if (r.error().kind() == DbErrorKind::TransactionConflict) {
          // A conflict is an expected outcome: the increment isn't counted, and a later round
          // reads afresh.
          ++conflicts;
        } else if (r.error().kind() == DbErrorKind::WalBufferFull) {
          // A full WAL ends this worker without counting as a failure.
          return;
        } else {
          ++failures;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop = true;
  for (auto& th : threads) th.join();

  EXPECT_EQ(failures.load(), 0);
  int64_t total = 0;
  for (int c = 0; c < kCounters; ++c) {
    // A lost update would leave the value below the tally; a commit applied but reported as failed
    // would push it above.
    EXPECT_EQ(value_of(db->get_node_props(counters[c])), committed[c].load()) << "counter " << c;
    total += committed[c].load();
  }
  // These two checks keep a run with hardly any commits or no contention from passing.
  EXPECT_GT(total, kThreads);
  EXPECT_GT(conflicts.load(), 0);
  close_ok(std::move(db));

  db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  for (int c = 0; c < kCounters; ++c) EXPECT_EQ(value_of(db->get_node_props(counters[c])), committed[c].load());
}

}  // namespace
}  // namespace zentoq::test
