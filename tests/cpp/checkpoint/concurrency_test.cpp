// Checkpoints of both kinds while other threads begin, write and commit: no committed
// transaction is lost in memory or on disk, none shows up twice, and a transaction that
// spans several checkpoints commits whole.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

TEST(Concurrency, CommitsRacingCheckpointsAreNeitherLostNorDuplicated) {
  ScratchDir dir(true);
  SingleFileOpenOptions o = small_options();
  o.wal_size = 256 * 1024;
  o.sync_mode = SyncMode::Normal;
  auto db = open_ok(dir.file(), o);
  constexpr int kWriters = 4;
  constexpr int kCommits = 250;
  std::vector<std::vector<std::string>> acked(kWriters + 1);
  std::atomic<int> writers_left{kWriters + 1};

  auto writer = [&](int t) {
    uint64_t prev = 0;
    for (int i = 0; i < kCommits; ++i) {
      const std::string key = fmt::format("w{}-{}", t, i);
      if (!db->begin()) continue;
      auto id = db->create_node(key);
      bool good = id && db->set_node_prop(*id, 1, PropertyValue::of_int(i));
      if (good && prev != 0) good = db->add_edge(prev, 1, *id).has_value();
      if (!good) {
        (void)db->rollback();
        std::this_thread::yield();
        continue;
      }
      if (db->commit()) {
        acked[t].push_back(key);
        prev = *id;
      }
    }
    --writers_left;
  };
  // One transaction held open across many checkpoints. The small WAL can be full for a
  // moment while the other writers run ahead of the checkpoints: a write then fails
  // cleanly and is tried again once a checkpoint made room. A Commit record that finds
  // the WAL full discards the transaction (it left nothing behind: the node count below
  // says so), so the whole transaction is run again. Waits are bounded by time, not by
  // a number of tries, so that a slow machine does not fail the test.
  auto long_writer = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto until_room = [&](auto&& op) {
      for (;;) {
        auto r = op();
        if (r || std::chrono::steady_clock::now() > deadline) return r.has_value();
        EXPECT_EQ(r.error().kind(), DbErrorKind::WalBufferFull) << r.error().to_string();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    bool committed = false;
    while (!committed && std::chrono::steady_clock::now() < deadline) {
      // The begin record needs WAL room too.
      if (!until_room([&] { return db->begin(); })) break;
      for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(until_room([&] { return db->create_node(fmt::format("long-{}", i)); })) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      auto c = db->commit();
      committed = c.has_value();
      if (!committed) {
        EXPECT_EQ(c.error().kind(), DbErrorKind::WalBufferFull) << c.error().to_string();
      }
    }
    EXPECT_TRUE(committed) << "the long transaction never committed";
    if (committed) {
      for (int i = 0; i < 20; ++i) acked[kWriters].push_back(fmt::format("long-{}", i));
    }
    --writers_left;
  };

  int done_background = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t) threads.emplace_back(writer, t);
    threads.emplace_back(long_writer);
    for (int round = 0; writers_left.load() > 0; ++round) {
      if (round % 2 == 0) {
        done_background += db->background_checkpoint().has_value();
      } else {
        (void)db->checkpoint();  // may meet the background one running: either is fine
      }
    }
  }
  EXPECT_GT(done_background, 0);
  const GraphDump before = dump(*db);
  size_t total = 0;
  for (const auto& keys : acked) {
    total += keys.size();
    for (const auto& k : keys) EXPECT_TRUE(db->get_node_by_key(k)) << k;
  }
  EXPECT_EQ(before.nodes.size(), total) << "every node is an acknowledged one, once";
  EXPECT_EQ(acked[kWriters].size(), 20u);
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_EQ(dump(*db), before);
}

}  // namespace
}  // namespace zentoq
