// The MVCC collector out of memory: the collector thread tries a pass that could not get
// memory again at its next interval, so the chains do not grow unchecked once memory is
// there again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mvcc/mvcc_manager.h"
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

}  // namespace
}  // namespace zentoq::test
