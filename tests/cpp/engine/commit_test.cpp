// Commit: what reaches the file in each sync mode and in which order, group commit
// with its leader and waiters, and failures after the Commit record is logged.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/engine_fixture.h"
#include "support/worker.h"

namespace zentoq {
namespace {

using test::ScratchDir;
using namespace std::chrono_literals;

// The file operations of a stretch of engine work, as a string: W = WAL page write,
// H = header page write, S = sync (runs of W collapsed).
class IoTrace {
 public:
  platform::FaultPlan plan(std::function<platform::FaultDecision(const platform::IoEvent&)> decide = {}) {
    platform::FaultPlan p;
    p.on_io = [this, decide](const platform::IoEvent& ev) {
      {
        std::lock_guard lk(mu_);
        if (recording_) {
          char c = ev.op == platform::IoOp::Sync    ? 'S'
                   : ev.op == platform::IoOp::Write ? (ev.offset == 0 ? 'H' : 'W')
                                                    : '?';
          if (ev.op != platform::IoOp::Read && !(c == 'W' && !trace_.empty() && trace_.back() == 'W')) trace_ += c;
        }
      }
      return decide ? decide(ev) : platform::FaultDecision{};
    };
    return p;
  }
  void start() {
    std::lock_guard lk(mu_);
    trace_.clear();
    recording_ = true;
  }
  std::string stop() {
    std::lock_guard lk(mu_);
    recording_ = false;
    return trace_;
  }

 private:
  std::mutex mu_;
  bool recording_ = false;
  std::string trace_;
};

struct SyncCase {
  const char* name;
  SyncMode mode;
  bool group;
  const char* io;       // file operations of one commit
  bool header_on_disk;  // page 0 on disk shows the commit right after it returns
};

class SyncModeTest : public ::testing::TestWithParam<SyncCase> {};

// Page 0 never points at WAL bytes that are not in the file (nor, in Full mode, not yet
// durable): WAL pages are written (and synced) before the header page.
TEST_P(SyncModeTest, WhatACommitWritesAndInWhichOrder) {
  const SyncCase& c = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = test::small_options();
  o.sync_mode = c.mode;
  o.group_commit_enabled = c.group;
  o.group_commit_window_ms = 0;
  auto db = test::open_ok(dir.file(), o);
  IoTrace trace;
  test::FaultPlanScope scope(trace.plan());

  ASSERT_TRUE(db->begin().has_value());
  const uint64_t id = *db->create_node("k");
  trace.start();
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(trace.stop(), c.io);

  const DbHeader mem = db->header();
  EXPECT_EQ(mem.change_counter, 1u);
  EXPECT_GT(mem.wal_head, 0u);
  EXPECT_EQ(mem.max_node_id, id);
  EXPECT_EQ(db->get_node_by_key("k"), id);
  const DbHeader disk = test::disk_header(dir.file());
  if (c.header_on_disk) {
    EXPECT_EQ(disk, mem);
  } else {
    EXPECT_EQ(disk.change_counter, 0u);
    EXPECT_EQ(disk.wal_head, 0u);
  }

  // A write transaction without changes still logs its Commit and rewrites the header.
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->header().change_counter, 2u);
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file(), o);
  EXPECT_EQ(db->get_node_by_key("k"), id);
}

INSTANTIATE_TEST_SUITE_P(Modes, SyncModeTest,
                         ::testing::Values(SyncCase{"full", SyncMode::Full, false, "WSHS", true},
                                           SyncCase{"full_group_unused", SyncMode::Full, true, "WSHS", true},
                                           SyncCase{"normal", SyncMode::Normal, false, "WH", true},
                                           SyncCase{"normal_group", SyncMode::Normal, true, "WH", true},
                                           SyncCase{"off", SyncMode::Off, false, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Options of sync mode off, and an engine of them whose one commit (node "k") only its
// memory holds.
SingleFileOpenOptions sync_off_options() {
  SingleFileOpenOptions o = test::small_options();
  o.sync_mode = SyncMode::Off;
  return o;
}
std::unique_ptr<SingleFileDb> open_with_unwritten_commit(const std::string& path) {
  auto db = test::open_ok(path, sync_off_options());
  if (!db || !db->begin() || !db->create_node("k") || !db->commit()) return nullptr;
  return db;
}

TEST(CommitTest, SyncModeOffLosesCommitsOnlyWhenDroppedWithoutClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closed" : "dropped");
    ScratchDir dir;
    const SingleFileOpenOptions o = sync_off_options();
    auto db = open_with_unwritten_commit(dir.file());
    ASSERT_TRUE(db);
    if (close) {
      test::close_ok(std::move(db));
    } else {
      db.reset();
    }
    db = test::open_ok(dir.file(), o);
    EXPECT_EQ(db->get_node_by_key("k").has_value(), close);
  }
}

// Once the Commit record is in the WAL buffer, a failing later step still applies the
// transaction in memory: the record reaches the file with the next flush, and memory
// must match what a reopen replays.
TEST(CommitTest, FailuresAfterTheCommitRecordStillApplyTheTransaction) {
  struct Case {
    const char* name;
    int fail_nth_sync;  // 1 = the WAL sync, 2 = the header sync
  };
  for (const Case c : {Case{"wal sync", 1}, Case{"header sync", 2}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto db = test::open_ok(dir.file());
    std::atomic<int> syncs{0};
    {
      platform::FaultPlan plan;
      plan.on_io = [&](const platform::IoEvent& ev) {
        platform::FaultDecision d;
        if (ev.op == platform::IoOp::Sync && ++syncs == c.fail_nth_sync) d.action = platform::FaultAction::Fail;
        return d;
      };
      test::FaultPlanScope scope(std::move(plan));
      ASSERT_TRUE(db->begin().has_value());
      const uint64_t id = *db->create_node("k");
      auto r = db->commit();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), "IO error: Input/output error (os error 5)");
      EXPECT_FALSE(db->has_transaction());
      EXPECT_EQ(db->get_node_by_key("k"), id);
    }
    test::close_ok(std::move(db));
    db = test::open_ok(dir.file());
    EXPECT_TRUE(db->get_node_by_key("k").has_value());
  }
}

// Close writes page 0 only when its bytes would change: a handle that changed nothing
// leaves the file untouched but still syncs; a header whose write failed, torn or not,
// is written again.
TEST(CloseTest, WritesPageZeroOnlyWhenItsBytesChange) {
  struct Case {
    const char* name;
    std::optional<platform::FaultAction> header_fault;  // at the commit's header write
    const char* close_io;
  };
  // The WAL is synced before page 0 is written, so that page 0 records it as synced.
  for (const Case c : {Case{"reads only", std::nullopt, "S"}, Case{"failed header", platform::FaultAction::Fail, "SHS"},
                       Case{"torn header", platform::FaultAction::ShortWrite, "SHS"}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    SingleFileOpenOptions o = test::small_options();
    o.sync_mode = SyncMode::Normal;
    auto db = test::open_ok(dir.file(), o);
    ASSERT_TRUE(db->begin().has_value());
    ASSERT_TRUE(db->create_node("a").has_value());
    ASSERT_TRUE(db->commit().has_value());
    test::close_ok(std::move(db));
    db = test::open_ok(dir.file(), o);
    IoTrace trace;
    bool failed = false;
    test::FaultPlanScope scope(trace.plan([&](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      if (c.header_fault && !failed && ev.op == platform::IoOp::Write && ev.offset == 0) {
        failed = true;
        d.action = *c.header_fault;
        d.short_bytes = 100;
      }
      return d;
    }));
    if (c.header_fault) {
      ASSERT_TRUE(db->begin().has_value());
      ASSERT_TRUE(db->create_node("b").has_value());
      ASSERT_FALSE(db->commit().has_value());
    }
    EXPECT_EQ(db->get_node_by_key("a"), 1u);
    trace.start();
    test::close_ok(std::move(db));
    EXPECT_EQ(trace.stop(), c.close_io);
    db = test::open_ok(dir.file(), o);
    EXPECT_EQ(db->get_node_by_key("b").has_value(), c.header_fault.has_value());
    EXPECT_EQ(test::disk_header(dir.file()), db->header());
  }
}

// A close whose checkpoint fails reports that failure, and still writes out and syncs the
// commits that were only in memory (sync mode off) before the engine is gone.
TEST(CloseTest, AFailedCheckpointStillWritesOutTheCommits) {
  ScratchDir dir;
  auto db = open_with_unwritten_commit(dir.file());
  ASSERT_TRUE(db);
  {
    // The checkpoint's first sync (its image) fails; later ones succeed.
    bool failed = false;
    platform::FaultPlan plan;
    plan.on_io = [&](const platform::IoEvent& ev) {
      platform::FaultDecision d;
      if (ev.op == platform::IoOp::Sync && !failed) {
        failed = true;
        d.action = platform::FaultAction::Fail;
      }
      return d;
    };
    test::FaultPlanScope scope(std::move(plan));
    auto closed = SingleFileDb::close_file(std::move(db), 0.0);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().to_string(), "IO error: Input/output error (os error 5)");
    EXPECT_TRUE(failed);
  }
  db = test::open_ok(dir.file(), sync_off_options());
  EXPECT_TRUE(db->get_node_by_key("k").has_value());
}

// A write keeps room for the Commit record: one that would leave too little fails, the
// transaction stays as it was, and its commit logs the writes that succeeded.
TEST(CommitTest, AWriteThatWouldLeaveNoRoomForTheCommitRecordFails) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->set_node_prop(1, 2, PropertyValue::of_int(7)).has_value());
  // The Begin and first records (24 + 48 bytes) and this one (49064 bytes) would leave
  // 16 bytes of the 49152-byte primary region: too few for the 24-byte Commit record.
  auto r = db->set_node_prop(1, 1, PropertyValue::of_string(std::string(49016, 'x')));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DbErrorKind::WalBufferFull);
  EXPECT_TRUE(db->has_transaction());
  // One byte less (a frame of 49056 bytes) leaves exactly that room.
  ASSERT_TRUE(db->set_node_prop(1, 1, PropertyValue::of_string(std::string(49015, 'x'))).has_value());
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(db->TEST_active_writers(), 0u);
  EXPECT_EQ(db->get_node_props(1)->size(), 2u);
  test::close_ok(std::move(db));
  db = test::open_ok(dir.file());
  ASSERT_TRUE(db->get_node_props(1).has_value());
  EXPECT_EQ(db->get_node_props(1)->size(), 2u);
}

// The room a write leaves is for the Commit record of every open write transaction. A
// commit that logs more than its Commit record (the Begin record of a transaction that
// wrote nothing, a bulk transaction's records) does not take that room: it fails with
// the WAL full, and the other transaction still commits the writes that succeeded.
TEST(CommitTest, ACommitLeavesTheRoomKeptForOtherCommitRecords) {
  struct Case {
    const char* name;
    bool bulk;
    // Of the string the open transaction writes: the room it leaves is 48 bytes (two
    // Commit records) plus what the other transaction's commit logs beyond them.
    size_t big;
  };
  // The primary region holds 49152 bytes; the open transaction's Begin and first
  // records take 72 and a string of n bytes a frame of n + 41 (padded to 8).
  for (const Case c : {Case{"nothing written", false, 48991}, Case{"bulk", true, 48951}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto db = test::open_ok(dir.file());
    test::Worker other;
    ASSERT_TRUE(other.run([&] { return db->begin(false, c.bulk); }).has_value());
    if (c.bulk) {
      ASSERT_TRUE(other.run([&] { return db->create_node(); }).has_value());  // a 40-byte frame at commit
    }
    ASSERT_TRUE(db->begin().has_value());
    ASSERT_TRUE(db->set_node_prop(100, 2, PropertyValue::of_int(7)).has_value());
    ASSERT_TRUE(db->set_node_prop(100, 1, PropertyValue::of_string(std::string(c.big, 'x'))).has_value());
    auto r = other.run([&] { return db->commit(); });
    EXPECT_FALSE(r.has_value());
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind(), DbErrorKind::WalBufferFull);
    }
    EXPECT_TRUE(db->commit().has_value()) << "the writes that succeeded are lost";
    test::close_ok(std::move(db));
    db = test::open_ok(dir.file());
    EXPECT_EQ(db->get_node_props(100).value_or(PropertyValueMap{}).size(), 2u);
  }
}

SingleFileOpenOptions group_options(uint64_t window_ms) {
  SingleFileOpenOptions o = test::small_options();
  o.sync_mode = SyncMode::Normal;
  o.group_commit_enabled = true;
  o.group_commit_window_ms = window_ms;
  return o;
}

// A thread that begins and writes, then commits when told to.
class Committer {
 public:
  Committer(SingleFileDb& db, std::string key) : db_(db), key_(std::move(key)) {
    thread_ = std::jthread([this] {
      ASSERT_TRUE(db_.begin().has_value());
      ASSERT_TRUE(db_.create_node(key_).has_value());
      ready_.set_value();
      go_.get_future().wait();
      result_.set_value(db_.commit());
    });
    ready_.get_future().wait();
  }
  std::future<Result<std::optional<CommitToken>>> commit() {
    go_.set_value();
    return result_.get_future();
  }

 private:
  SingleFileDb& db_;
  std::string key_;
  std::promise<void> ready_;
  std::promise<void> go_;
  std::promise<Result<std::optional<CommitToken>>> result_;
  std::jthread thread_;
};

// The leader sleeps for the window while other writers are open; a flush that fails
// fails the leader with its own error and every waiter it covered with the leader's
// text. Both transactions are still applied, and the next flush writes their records.
TEST(GroupCommitTest, AFailedFlushFailsLeaderAndWaiters) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file(), group_options(300));
  std::atomic<bool> fail_once{true};
  platform::FaultPlan plan;
  plan.on_io = [&](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op == platform::IoOp::Write && ev.offset != 0 && fail_once.exchange(false)) {
      d.action = platform::FaultAction::Fail;
    }
    return d;
  };
  test::FaultPlanScope scope(std::move(plan));

  Committer leader(*db, "a");
  Committer waiter(*db, "b");
  const auto t0 = std::chrono::steady_clock::now();
  auto lead = leader.commit();
  std::this_thread::sleep_for(100ms);
  auto wait = waiter.commit();
  auto lr = lead.get();
  auto wr = wait.get();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "the leader waits for the window";
  ASSERT_FALSE(lr.has_value());
  EXPECT_EQ(lr.error().to_string(), "IO error: Input/output error (os error 5)");
  ASSERT_FALSE(wr.has_value());
  EXPECT_EQ(wr.error().to_string(), "Internal error: IO error: Input/output error (os error 5)");
  EXPECT_TRUE(db->get_node_by_key("a").has_value());
  EXPECT_TRUE(db->get_node_by_key("b").has_value());

  ASSERT_TRUE(db->begin().has_value());
  ASSERT_TRUE(db->create_node("c").has_value());
  ASSERT_TRUE(db->commit().has_value()) << "a successful flush clears the failure";
  db.reset();  // dropped without close: only what commits wrote counts
  db = test::open_ok(dir.file(), group_options(0));
  for (const char* k : {"a", "b", "c"}) EXPECT_TRUE(db->get_node_by_key(k).has_value()) << k;
}

// A committer whose records the finished flush did not cover finds no leader and leads
// the next flush itself instead of waiting for one that never comes.
TEST(GroupCommitTest, AWaiterLeftBehindBecomesTheLeader) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file(), group_options(0));
  std::promise<void> in_gap;
  std::atomic<bool> first{true};
  platform::FaultPlan plan;
  plan.on_crash_point = [&](std::string_view name) {
    if (name == commit_crash_points::kGroupBeforePublish && first.exchange(false)) {
      in_gap.set_value();
      std::this_thread::sleep_for(300ms);
    }
    return platform::FaultDecision{};
  };
  test::FaultPlanScope scope(std::move(plan));

  Committer a(*db, "a");
  Committer c(*db, "c");
  auto ra = a.commit();
  in_gap.get_future().wait();  // a's flush is done; it has not published it yet
  auto rc = c.commit();
  ASSERT_TRUE(ra.get().has_value());
  ASSERT_EQ(rc.wait_for(10s), std::future_status::ready) << "the late committer waits forever";
  ASSERT_TRUE(rc.get().has_value());
  db.reset();
  db = test::open_ok(dir.file(), group_options(0));
  EXPECT_TRUE(db->get_node_by_key("a").has_value());
  EXPECT_TRUE(db->get_node_by_key("c").has_value());
}

TEST(GroupCommitTest, TheLeaderSleepsOnlyWhileOtherWritersAreOpen) {
  ScratchDir dir;
  auto db = test::open_ok(dir.file(), group_options(150));
  auto timed_commit = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(db->commit().has_value());
    return std::chrono::steady_clock::now() - t0;
  };
  ASSERT_TRUE(db->begin().has_value());
  EXPECT_LT(timed_commit(), 150ms);
  // A name defined inside the thread's own write transaction leads a flush with that
  // transaction open; it cannot commit meanwhile, so the window does not wait for it.
  ASSERT_TRUE(db->begin().has_value());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(db->get_or_create_propkey("own").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 150ms) << "waits for its own transaction";
  EXPECT_TRUE(db->commit().has_value());

  std::promise<void> done;
  std::jthread other([&] {
    ASSERT_TRUE(db->begin().has_value());
    done.get_future().wait();
    ASSERT_TRUE(db->rollback().has_value());
  });
  while (db->TEST_active_writers() == 0) std::this_thread::yield();
  ASSERT_TRUE(db->begin().has_value());
  EXPECT_GE(timed_commit(), 150ms);
  done.set_value();
}

// Many threads committing at once in every mode: every commit is kept, ids are unique.
TEST(GroupCommitTest, ConcurrentCommittersKeepEveryCommit) {
  struct Case {
    SyncMode mode;
    bool group;
  };
  for (const Case c : {Case{SyncMode::Normal, true}, Case{SyncMode::Normal, false}, Case{SyncMode::Off, false},
                       Case{SyncMode::Full, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.group);
    ScratchDir dir;
    SingleFileOpenOptions o = group_options(1);
    o.sync_mode = c.mode;
    o.group_commit_enabled = c.group;
    o.wal_size = 1 << 20;
    auto db = test::open_ok(dir.file(), o);
    constexpr int kThreads = 8, kCommits = 25;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kCommits; ++i) {
            ASSERT_TRUE(db->begin().has_value());
            const uint64_t id = *db->create_node(fmt::format("t{}-{}", t, i));
            ASSERT_TRUE(db->add_edge(id, 1, id).has_value());
            ASSERT_TRUE(db->commit().has_value());
            EXPECT_TRUE(db->node_exists(id));
          }
        });
      }
    }
    test::close_ok(std::move(db));
    db = test::open_ok(dir.file(), o);
    EXPECT_EQ(db->node_ids().size(), size_t{kThreads * kCommits});
    EXPECT_EQ(db->list_edges().size(), size_t{kThreads * kCommits});
    EXPECT_EQ(db->get_node_by_key("t7-24").has_value(), true);
  }
}

}  // namespace
}  // namespace zentoq
