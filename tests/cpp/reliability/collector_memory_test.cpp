// The MVCC collector out of memory: a pass that cannot get memory changes nothing a
// reader sees, and the collector thread tries again at its next interval, so the chains
// do not grow unchecked once memory is there again.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "mvcc/mvcc_manager.h"
#include "mvcc/version_chain/version_chain_store.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

// Polls `done` every few milliseconds for up to ten seconds (a loaded machine may
// schedule the collector late).
template <typename F>
bool within_seconds(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(CollectorOutOfMemory, AFailedPassIsTriedAgain) {
  // The counter starts at 10, so a version stamped 1 is below every horizon.
  auto opened = mvcc::MvccManager::open({.gc_interval_ms = 5, .retention_ms = 0}, 1, 10, {});
  ASSERT_TRUE(opened);
  mvcc::MvccManager& m = **opened;
  // The thread is under way (one pass after the one open runs).
  ASSERT_TRUE(within_seconds([&] { return m.stats().gc_runs >= 2; }));
  {
    // Every allocation of the collector thread fails, so its passes do.
    reliability::AllocationRefusal refusal(1, true);
    EXPECT_TRUE(within_seconds([&] { return refusal.refused() >= 2; }));
  }
  const uint64_t runs = m.stats().gc_runs;
  m.chains().lock()->append_node_prop_version(1, 1, nullptr, 5, 1);
  EXPECT_TRUE(within_seconds([&] { return m.chains().lock()->chain_count() == 0; }));
  EXPECT_GT(m.stats().gc_runs, runs);
}

TEST(CollectorOutOfMemory, AThreadWithoutMemoryToWaitEndsQuietly) {
  // The collector thread's first allocation is the one its sleep needs: refused, the
  // thread ends (the process goes on), and the manager still opens, serves and closes.
  reliability::AllocationRefusal refusal(1, true);
  auto opened = mvcc::MvccManager::open({.gc_interval_ms = 5, .retention_ms = 0}, 1, 10, {});
  {
    ASSERT_TRUE(opened);
  }
  EXPECT_TRUE(within_seconds([&] { return refusal.refused() >= 1; }));
  EXPECT_GE((*opened)->stats().gc_runs, 1u);
  opened->reset();
}

// Many chains no reader needs any more, so that the pass frees more slots than the
// free-slot list has room for.
TEST(CollectorOutOfMemory, APassThatFailsLeavesEveryChainReadable) {
  constexpr uint64_t kNodes = 20000;
  mvcc::VersionChainStore store;
  auto value = [](uint64_t n) {
    return std::make_shared<const PropertyValue>(PropertyValue::of_int(static_cast<int64_t>(n)));
  };
  for (uint64_t n = 1; n <= kNodes; ++n) {
    store.append_node_prop_version(n, 1, nullptr, 0, 0);
    store.append_node_prop_version(n, 1, value(n), 5, 1);
  }
  const std::vector<uint64_t> readers = {2};
  try {
    reliability::AllocationRefusal refusal(64 << 10, false);
    (void)store.prune(2, readers, 10);
  } catch (const std::bad_alloc&) {
  }
  // Each chain is whole (its newest value) or gone (the current state answers).
  const mvcc::ReadView newest{0, std::numeric_limits<uint64_t>::max()};
  uint64_t wrong = 0;
  for (uint64_t n = 1; n <= kNodes; ++n) {
    const mvcc::PropView v = store.visible_node_prop(n, 1, newest);
    if (v.kind == mvcc::PropView::Kind::NoVersion) continue;
    if (v.kind != mvcc::PropView::Kind::Value || *v.value != *value(n)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
  // With memory there again the next pass removes them all.
  (void)store.prune(2, readers, 10);
  EXPECT_EQ(store.chain_count(), 0u);
  EXPECT_EQ(store.version_count(), 0u);
}

}  // namespace
}  // namespace zentoq::test
