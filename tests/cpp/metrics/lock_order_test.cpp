// The metrics paths against the engine's own threads: collect_database_metrics and
// run_health_checks run in a loop while other threads commit (with and without MVCC, so
// the MVCC collector runs too; and on a primary, whose commits append to the log under
// the commit locks while the metrics copy its status) and background checkpoints run. Under the lock-rank
// checker (debug builds: `make asan`) a lock taken against the engine's order would
// throw a Panic; in every build an inverted order could deadlock, which the watchdog
// turns into a failure instead of a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/panic.h"
#include "metrics/health.h"
#include "metrics/snapshot.h"
#include "support/engine_fixture.h"

namespace zentoq::metrics {
namespace {

using test::close_ok;
using test::open_ok;
using test::ScratchDir;

constexpr auto kRunFor = std::chrono::milliseconds(600);
constexpr auto kWatchdog = std::chrono::seconds(60);

struct Outcome {
  uint64_t commits = 0;
  uint64_t checkpoints = 0;
  uint64_t collections = 0;
  uint64_t panics = 0;
};

Outcome run(SingleFileDb& db) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> commits{0}, checkpoints{0}, panics{0};
  auto guarded = [&](auto&& body) {
    return [&, body] {
      try {
        body();
      } catch (const Panic& p) {
        std::fprintf(stderr, "panic: %s\n", p.what());
        panics.fetch_add(1);
        stop.store(true);
      }
    };
  };
  std::vector<std::thread> threads;
  for (uint64_t w = 0; w < 2; ++w) {
    threads.emplace_back(guarded([&, w] {
      uint64_t prev = 0;
      for (uint64_t i = 0; !stop.load(); ++i) {
        if (!db.begin()) continue;
        auto id = db.create_node(i % 3 == 0 ? std::optional<std::string_view>("k") : std::nullopt);
        if (id) {
          (void)db.set_node_prop(*id, 1, PropertyValue::of_int(static_cast<int64_t>(i)));
          if (prev != 0) (void)db.add_edge(prev, 1, *id);
          if (i % 5 == 4 && prev != 0) (void)db.delete_node(prev);
          prev = *id;
        }
        if (i % 7 == w) {
          (void)db.rollback();
        } else if (db.commit()) {
          commits.fetch_add(1);
        }
      }
    }));
  }
  threads.emplace_back(guarded([&] {
    while (!stop.load()) {
      if (db.background_checkpoint()) checkpoints.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }));

  Outcome out;
  const auto until = std::chrono::steady_clock::now() + kRunFor;
  try {
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      const DatabaseMetrics m = collect_database_metrics(db);
      const HealthCheckResult h = run_health_checks(db);
      EXPECT_GE(h.checks.size(), 2u);
      EXPECT_EQ(m.mvcc.has_value(), db.TEST_mvcc_enabled());
      ++out.collections;
    }
  } catch (const Panic& p) {
    std::fprintf(stderr, "panic in the metrics loop: %s\n", p.what());
    panics.fetch_add(1);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  out.commits = commits.load();
  out.checkpoints = checkpoints.load();
  out.panics = panics.load();
  return out;
}

struct Setup {
  bool mvcc;
  ReplicationRole role;
};

class MetricsLockOrderTest : public ::testing::TestWithParam<Setup> {};

TEST_P(MetricsLockOrderTest, NoRankPanicAndNoHangBesideCommitsAndCheckpoints) {
  ScratchDir dir(/*in_memory=*/true);
  SingleFileOpenOptions o;
  o.mvcc = GetParam().mvcc;
  o.replication_role = GetParam().role;
  o.mvcc_gc_interval_ms = 1;
  o.sync_mode = SyncMode::Normal;
  o.wal_size = 1024 * 1024;
  o.checkpoint_threshold = 0.2;
  o.cache = CacheOptions{};
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);

  auto done = std::async(std::launch::async, [&] { return run(*db); });
  if (done.wait_for(kWatchdog) != std::future_status::ready) {
    std::fprintf(stderr, "metrics lock-order test: no progress within %lld s (deadlock)\n",
                 static_cast<long long>(kWatchdog.count()));
    std::_Exit(1);
  }
  const Outcome out = done.get();
  EXPECT_EQ(out.panics, 0u);
  EXPECT_GT(out.commits, 0u);
  EXPECT_GT(out.collections, 0u);
  const DatabaseMetrics m = collect_database_metrics(*db);
  EXPECT_EQ(m.replication.primary.has_value(), GetParam().role == ReplicationRole::Primary);
  if (m.replication.primary) {
    EXPECT_EQ(m.replication.primary->append_successes, static_cast<int64_t>(out.commits));
  }
  RecordProperty("commits", static_cast<int>(out.commits));
  RecordProperty("checkpoints", static_cast<int>(out.checkpoints));
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Engines, MetricsLockOrderTest,
                         ::testing::Values(Setup{false, ReplicationRole::Disabled},
                                           Setup{true, ReplicationRole::Disabled},
                                           Setup{false, ReplicationRole::Primary}),
                         [](const auto& info) {
                           return std::string(info.param.mvcc ? "Mvcc" : "Plain") +
                                  (info.param.role == ReplicationRole::Primary ? "Primary" : "");
                         });

}  // namespace
}  // namespace zentoq::metrics
