// The automatic background checkpoint on the engine's checkpoint thread: a commit that
// makes it due returns at once, commits go on while it runs, writes that find the WAL
// region full wait for it instead of failing, and close ends it cleanly. The checkpoint
// is held at one of its crash points for as long as a test needs it Running.
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "fixture.h"
#include "platform/system.h"

namespace zentoq {
namespace {
namespace thread_runs {

using namespace test;
namespace crash = checkpoint_crash_points;
using std::chrono::milliseconds;

// The first time the checkpoint passes crash point `at`, it stops there until release().
class HeldCheckpoint {
 public:
  explicit HeldCheckpoint(std::string_view at) : reached_future_(reached_.get_future()) {
    platform::FaultPlan plan;
    plan.on_crash_point = [this, at](std::string_view name) {
      platform::FaultDecision d;
      if (name == at && !std::exchange(seen_, true)) {
        d.pause = [this] {
          reached_.set_value();
          release_future_.wait();
        };
      }
      return d;
    };
    guard_.emplace(std::move(plan));
  }
  ~HeldCheckpoint() { release(); }
  HeldCheckpoint(const HeldCheckpoint&) = delete;
  HeldCheckpoint& operator=(const HeldCheckpoint&) = delete;

  bool reached(milliseconds within) { return reached_future_.wait_for(within) == std::future_status::ready; }
  void release() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  std::promise<void> reached_, release_;
  std::shared_future<void> release_future_{release_.get_future().share()};
  std::future<void> reached_future_;
  std::once_flag released_;
  bool seen_ = false;  // under the seam's lock
  // Last: cleared first, before the promises go.
  std::optional<platform::ScopedFaultPlan> guard_;
};

SingleFileOpenOptions auto_options() {
  SingleFileOpenOptions o = small_options();  // 64 KiB WAL: a primary region of 49152 bytes
  o.auto_checkpoint = true;
  o.background_checkpoint = true;
  o.checkpoint_threshold = 0.25;
  return o;
}

// A committed node "k<i>" whose property 1 is a string of `pad` bytes.
Status commit_keyed(SingleFileDb& db, int i, size_t pad) {
  ZQ_TRY(db.begin());
  auto id = db.create_node(fmt::format("k{}", i));
  Status st = id ? db.set_node_prop(*id, 1, PropertyValue::of_string(std::string(pad, 'a' + i % 26)))
                 : Status(fail(std::move(id).error()));
  if (!st) {
    (void)db.rollback();
    return st;
  }
  auto c = db.commit();
  if (!c) return fail(std::move(c).error());
  return {};
}

void expect_keyed(SingleFileDb& db, int count, size_t pad) {
  for (int i = 0; i < count; ++i) {
    auto id = db.get_node_by_key(fmt::format("k{}", i));
    ASSERT_TRUE(id.has_value()) << "k" << i << " lost";
    EXPECT_EQ(sorted(db.get_node_props(*id)),
              (std::map<uint32_t, PropertyValue>{{1, PropertyValue::of_string(std::string(pad, 'a' + i % 26))}}))
        << i;
  }
}

// Where the checkpoint is held: collecting from its copy of the delta, with the image
// built, and with it written and synced. (The switch and the completion hold locks
// commits need for their few moments: no place to hold it.)
const std::string_view kHoldPoints[] = {crash::kAfterDeltaCopy, crash::kAfterImageBuild, crash::kAfterImageWrite};

class CheckpointThread : public ::testing::TestWithParam<std::string_view> {};

// Commits on another thread until the automatic checkpoint is due; true once that commit
// has returned and the checkpoint is held. When the commit waits for the checkpoint,
// the checkpoint is let go and the test fails.
bool start_held_checkpoint(SingleFileDb& db, HeldCheckpoint& held) {
  auto first = std::async(std::launch::async, [&] { commit_filling(db, 12288); });
  if (first.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the commit that made the checkpoint due waited for it";
    held.release();
    return false;
  }
  first.get();
  const bool reached = held.reached(std::chrono::seconds(5));
  EXPECT_TRUE(reached) << "no automatic checkpoint started";
  return reached;
}

TEST_P(CheckpointThread, CommitsReturnWhileTheAutomaticCheckpointRuns) {
  ScratchDir dir;
  auto db = open_ok(dir.file(), auto_options());
  HeldCheckpoint held(GetParam());
  // Reaches the threshold: the checkpoint starts, and is held.
  auto first = std::async(std::launch::async, [&] { commit_filling(*db, 12288); });
  const bool returned = first.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the commit that made the checkpoint due waited for it";
  ASSERT_TRUE(held.reached(std::chrono::seconds(5)));
  EXPECT_NE(db->TEST_checkpoint_state(), CheckpointState::Idle);
  // Another thread's commits meanwhile.
  auto more = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) ok(commit_keyed(*db, i, 100));
  });
  EXPECT_EQ(more.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "commits waited for the checkpoint";
  EXPECT_NE(db->TEST_checkpoint_state(), CheckpointState::Idle);
  held.release();
  first.get();
  more.get();
  db->TEST_await_auto_checkpoint();
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  EXPECT_EQ(disk_header(dir.file()).snapshot_generation, 1u);
  expect_keyed(*db, 5, 100);
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), auto_options());
  expect_keyed(*again, 5, 100);
}

// The secondary region (16384 bytes) takes a few of these commits; the ones after wait
// for the checkpoint, which then carries the region's records into the primary one.
TEST_P(CheckpointThread, WritesThatOverflowTheSecondaryRegionWaitForTheCheckpoint) {
  ScratchDir dir;
  constexpr int kCommits = 12;
  constexpr size_t kPad = 3000;
  auto db = open_ok(dir.file(), auto_options());
  HeldCheckpoint held(GetParam());
  ASSERT_TRUE(start_held_checkpoint(*db, held));
  std::atomic<int> done{0};
  auto writer = std::async(std::launch::async, [&] {
    for (int i = 0; i < kCommits; ++i) {
      Status st = commit_keyed(*db, i, kPad);
      EXPECT_TRUE(st.has_value()) << i << ": " << text_of(st);
      if (!st) return;
      ++done;
    }
  });
  // Held: the writer stops at the full region, neither failing nor done.
  EXPECT_EQ(writer.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_LT(done.load(), kCommits);
  EXPECT_GT(done.load(), 0);
  held.release();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  writer.get();
  EXPECT_EQ(done.load(), kCommits);
  db->TEST_await_auto_checkpoint();
  expect_keyed(*db, kCommits, kPad);
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), auto_options());
  expect_keyed(*again, kCommits, kPad);
}

// Close (or a drop without close) while the thread's checkpoint is held: it finishes
// first, and nothing committed is lost.
TEST_P(CheckpointThread, CloseWhileTheCheckpointRunsLetsItEndFirst) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    ScratchDir dir;
    auto db = open_ok(dir.file(), auto_options());
    std::optional<HeldCheckpoint> held(std::in_place, GetParam());
    ASSERT_TRUE(start_held_checkpoint(*db, *held));
    ok(commit_keyed(*db, 0, 100));
    auto closing = std::async(std::launch::async, [&] {
      if (drop) {
        ok(db->write_out());
        db.reset();
      } else {
        close_ok(std::move(db));
      }
    });
    EXPECT_EQ(closing.wait_for(milliseconds(200)), std::future_status::timeout) << "close did not wait";
    held->release();
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    closing.get();
    held.reset();
    auto again = open_ok(dir.file(), auto_options());
    expect_keyed(*again, 1, 100);
    EXPECT_EQ(again->TEST_checkpoint_state(), CheckpointState::Idle);
  }
}

INSTANTIATE_TEST_SUITE_P(HeldAt, CheckpointThread, ::testing::ValuesIn(kHoldPoints), [](const auto& info) {
  std::string name(info.param.substr(info.param.find('.') + 1));
  return name;
});

// The ways a name is defined: on demand, or as a counted definition; `in_tx`: inside
// the calling thread's own open write transaction, which has logged a record first.
struct NameWay {
  std::string_view what;
  Result<uint32_t> (SingleFileDb::*define)(std::string_view);
  std::optional<uint32_t> (SingleFileDb::*find)(std::string_view) const;
  bool in_tx;
};
const NameWay kNameWays[] = {
    {"label_on_demand", &SingleFileDb::get_or_create_label, &SingleFileDb::get_label_id, false},
    {"etype_on_demand", &SingleFileDb::get_or_create_etype, &SingleFileDb::get_etype_id, false},
    {"propkey_on_demand", &SingleFileDb::get_or_create_propkey, &SingleFileDb::get_propkey_id, false},
    {"label_in_tx", &SingleFileDb::define_label, &SingleFileDb::get_label_id, true},
    {"etype_in_tx", &SingleFileDb::define_etype, &SingleFileDb::get_etype_id, true},
    {"propkey", &SingleFileDb::define_propkey, &SingleFileDb::get_propkey_id, false},
};

void PrintTo(const NameWay& way, std::ostream* os) { *os << way.what; }

// Name i of the tests below: long enough that a few fill the secondary region.
std::string long_name(int i, size_t pad = 3000) { return fmt::format("n{}:{}", i, std::string(pad, 'a' + i % 26)); }

// Defines names 0..count-1 the given way, in order, keeping their ids; inside a
// transaction of its own (which also makes node `tx_key`) when the way says so.
std::vector<uint32_t> define_names(SingleFileDb& db, const NameWay& way, int count, const std::string& tx_key) {
  std::vector<uint32_t> ids;
  if (way.in_tx) {
    EXPECT_TRUE(db.begin().has_value());
    EXPECT_TRUE(db.create_node(tx_key).has_value());
  }
  for (int i = 0; i < count; ++i) {
    auto id = (db.*way.define)(long_name(i));
    EXPECT_TRUE(id.has_value()) << i << ": " << (id ? "" : id.error().to_string());
    if (!id) break;
    ids.push_back(*id);
  }
  if (way.in_tx) {
    EXPECT_TRUE(db.commit().has_value());
  }
  return ids;
}

class NameDefinitionWait : public ::testing::TestWithParam<std::tuple<std::string_view, NameWay>> {};

// Two threads define the same names while the checkpoint is held: the secondary region
// (16384 bytes) takes a few, the next definition waits for the checkpoint and goes in
// after it, and the thread that finds a name defined by the other one meanwhile gets
// the same id. Every name survives a reopen with its id.
TEST_P(NameDefinitionWait, DefinitionsThatOverflowTheSecondaryRegionWaitForTheCheckpoint) {
  const auto& [hold_at, way] = GetParam();
  constexpr int kNames = 12;
  ScratchDir dir;
  auto db = open_ok(dir.file(), auto_options());
  HeldCheckpoint held(hold_at);
  ASSERT_TRUE(start_held_checkpoint(*db, held));
  auto first = std::async(std::launch::async, [&] { return define_names(*db, way, kNames, "t0"); });
  auto second = std::async(std::launch::async, [&] { return define_names(*db, way, kNames, "t1"); });
  // Held: both stop at the full region, neither failing nor done.
  EXPECT_EQ(first.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(second.wait_for(milliseconds(0)), std::future_status::timeout);
  int defined = 0;
  while (defined < kNames && ((*db).*way.find)(long_name(defined))) ++defined;
  EXPECT_GT(defined, 0);
  EXPECT_LT(defined, kNames);
  held.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const std::vector<uint32_t> ids = first.get();
  ASSERT_EQ(ids.size(), size_t{kNames});
  EXPECT_EQ(second.get(), ids);
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), ids.size());
  db->TEST_await_auto_checkpoint();
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), auto_options());
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(((*again).*way.find)(long_name(i)), ids[i]) << i;
  if (way.in_tx) {
    EXPECT_TRUE(again->get_node_by_key("t0").has_value());
    EXPECT_TRUE(again->get_node_by_key("t1").has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(HeldAt, NameDefinitionWait,
                         ::testing::Combine(::testing::ValuesIn(kHoldPoints), ::testing::ValuesIn(kNameWays)),
                         [](const auto& info) {
                           const std::string_view at = std::get<0>(info.param);
                           return fmt::format("{}_{}", at.substr(at.find('.') + 1), std::get<1>(info.param).what);
                         });

// With no checkpoint that could make room, a definition that does not fit gets the
// full-WAL error at once, as before, and asks for no checkpoint: automatic checkpoints
// off, or the caller's own open transaction holding more than a switch can carry into
// the secondary region. After room is made, the name is defined.
TEST(NameDefinitionNoRoom, ADefinitionWithNoCheckpointToWaitForGetsTheFullWalError) {
  for (const bool own_tx : {false, true}) {
    SCOPED_TRACE(own_tx ? "own transaction too large to carry" : "automatic checkpoints off");
    ScratchDir dir;
    SingleFileOpenOptions o = auto_options();
    o.auto_checkpoint = own_tx;
    auto db = open_ok(dir.file(), o);
    if (own_tx) {
      // More than the secondary region holds, then writes until the primary one is full.
      ASSERT_TRUE(db->begin().has_value());
      auto node = db->create_node("big");
      ASSERT_TRUE(node.has_value());
      Status st;
      for (int i = 0; i < 40 && st; ++i)
        st = db->set_node_prop(*node, i + 2, PropertyValue::of_string(std::string(3000, 'w')));
      ASSERT_FALSE(st.has_value());
      ASSERT_EQ(st.error().kind(), DbErrorKind::WalBufferFull);
    } else {
      for (int i = 0; i < 3; ++i) commit_filling(*db, 12288);
    }
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    Result<uint32_t> id = fail(DbError::internal("not run"));
    for (int i = 0; i < 20 && id.error().kind() != DbErrorKind::WalBufferFull; ++i) {
      id = own_tx ? db->define_label(long_name(i)) : db->get_or_create_label(long_name(i));
      if (id) id = fail(DbError::internal("defined"));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    db->TEST_await_auto_checkpoint();
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().kind(), DbErrorKind::WalBufferFull) << id.error().to_string();
    EXPECT_EQ(id.error().to_string(), DbError::wal_buffer_full().to_string());
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
    EXPECT_EQ(disk_header(dir.file()).snapshot_generation, 0u);
    if (own_tx) ok(db->rollback());
    ok(db->checkpoint());
    auto made = db->get_or_create_label("after");
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    close_ok(std::move(db));
    auto again = open_ok(dir.file(), o);
    EXPECT_EQ(again->get_label_id("after"), *made);
  }
}

// A writer that finds the WAL full waits only for a checkpoint on its way: when the
// automatic checkpoint fails, the write gets the full-WAL error instead of a hang. The
// writes: commits, and name definitions (which ask for the checkpoint themselves when
// they find the region full). The writes before the failure stay.
struct FailingWrites {
  std::string_view what;
  // The i-th write; `check` tests that the first `count` survive.
  std::function<Status(SingleFileDb&, int)> write;
  std::function<void(SingleFileDb&, int)> check;
};
const FailingWrites kFailingWrites[] = {
    {"commits", [](SingleFileDb& db, int i) { return commit_keyed(db, i, 3000); },
     [](SingleFileDb& db, int count) { expect_keyed(db, count, 3000); }},
    {"name_definitions",
     [](SingleFileDb& db, int i) -> Status {
       auto id = db.get_or_create_propkey(long_name(i));
       if (!id) return fail(std::move(id).error());
       return {};
     },
     [](SingleFileDb& db, int count) {
       for (int i = 0; i < count; ++i) EXPECT_TRUE(db.get_propkey_id(long_name(i)).has_value()) << i;
     }},
};

void PrintTo(const FailingWrites& writes, std::ostream* os) { *os << writes.what; }

class CheckpointThreadFailure : public ::testing::TestWithParam<FailingWrites> {};

TEST_P(CheckpointThreadFailure, AFailedCheckpointEndsTheWaitWithTheFullWalError) {
  const FailingWrites& writes = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = auto_options();
  o.checkpoint_threshold = 0.9;
  auto db = open_ok(dir.file(), o);
  const DbHeader h = disk_header(dir.file());
  const uint64_t past_wal = (h.wal_start_page + h.wal_page_count) * 4096;
  std::optional<platform::ScopedFaultPlan> full_disk(std::in_place, [past_wal](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op == platform::IoOp::Write && ev.offset >= past_wal) {
      d.action = platform::FaultAction::Fail;
      d.error_number = 28;  // ENOSPC
    }
    return d;
  });
  ::testing::internal::CaptureStderr();
  Status last;
  int done = 0;
  auto writer = std::async(std::launch::async, [&] {
    for (; done < 40 && last; ++done) {
      last = writes.write(*db, done);
      if (!last) break;
    }
  });
  const bool ended = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  ASSERT_TRUE(ended) << "a write waits for a failed checkpoint";
  writer.get();
  db->TEST_await_auto_checkpoint();
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), DbErrorKind::WalBufferFull) << last.error().to_string();
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  EXPECT_TRUE(warnings.starts_with("Warning: Auto-checkpoint failed: IO error: ")) << warnings;
  EXPECT_GT(done, 0);
  full_disk.reset();
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), o);
  writes.check(*again, done);
}

INSTANTIATE_TEST_SUITE_P(Writes, CheckpointThreadFailure, ::testing::ValuesIn(kFailingWrites),
                         [](const auto& info) { return std::string(info.param.what); });

// A checkpoint that runs far longer than commits take to fill the secondary region:
// commits are paced over its expected time, each waiting a little, instead of running
// free until the region is full and one of them waiting for the rest of the run.
TEST(CheckpointPacing, CommitsAreSpreadOverTheExpectedRun) {
  using clock = std::chrono::steady_clock;
  ScratchDir dir;
  constexpr int kCommits = 20;  // about 14 fit the secondary region
  auto db = open_ok(dir.file(), auto_options());
  db->TEST_expect_checkpoint_ns(1'000'000'000);
  HeldCheckpoint held(crash::kAfterDeltaCopy);
  ASSERT_TRUE(start_held_checkpoint(*db, held));
  const auto start = clock::now();
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(1500));
    held.release();
  });
  std::vector<milliseconds> ended;
  milliseconds longest{0};
  for (int i = 0; i < kCommits; ++i) {
    const auto s = clock::now();
    ok(commit_keyed(*db, i, 1000));
    const auto e = clock::now();
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(e - s));
    ended.push_back(std::chrono::duration_cast<milliseconds>(e - start));
  }
  releaser.get();
  // Spread: ten commits (two thirds of the region) take most of the expected second.
  EXPECT_GE(ended[9].count(), 400);
  // No commit waits for the whole run (1.5 s): the longest waits for what the pace left,
  // from the expected end to the release.
  EXPECT_LT(longest.count(), 1100);
  db->TEST_await_auto_checkpoint();
  expect_keyed(*db, kCommits, 1000);
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), auto_options());
  expect_keyed(*again, kCommits, 1000);
}

// A checkpoint that runs far longer than expected before its first progress note: once
// past the expected end the pace is spread anew, again and again, so commits go on each
// waiting a little instead of running free until the region is full and one of them
// waiting for the rest of the run.
TEST(CheckpointPacing, ARunLongerThanExpectedKeepsCommitsPaced) {
  using clock = std::chrono::steady_clock;
  ScratchDir dir;
  SingleFileOpenOptions o = auto_options();
  o.wal_size = 1024 * 1024;           // a secondary region of 256 KiB: some 2000 of these commits
  o.checkpoint_threshold = 1.0 / 64;  // the 12288 bytes that start the held run
  auto db = open_ok(dir.file(), o);
  db->TEST_expect_checkpoint_ns(50'000'000);  // 50 ms, held for 1.5 s
  HeldCheckpoint held(crash::kAfterDeltaCopy);
  ASSERT_TRUE(start_held_checkpoint(*db, held));
  auto releaser = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(1500));
    held.release();
  });
  int done = 0;
  milliseconds longest{0};
  while (releaser.wait_for(milliseconds(0)) != std::future_status::ready) {
    const auto s = clock::now();
    ok(commit_keyed(*db, done++, 8));
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(clock::now() - s));
  }
  releaser.get();
  EXPECT_LT(longest.count(), 500) << done << " commits";
  db->TEST_await_auto_checkpoint();
  close_ok(std::move(db));
  auto again = open_ok(dir.file(), o);
  expect_keyed(*again, done, 8);
}

TEST(CheckpointPacing, WaitFollowsAnEvenFillOfTheRegion) {
  constexpr uint64_t kSecond = 1'000'000'000;
  const struct {
    double fill, base, top;
    uint64_t now, expected, wait;
  } cases[] = {
      {0.45, 0, 0.9, 0, kSecond, kSecond / 2},                // half the paced fill at once: half the run
      {0.45, 0, 0.9, kSecond / 2, kSecond, 0},                // on the pace
      {0.45, 0, 0.9, kSecond, kSecond, 0},                    // behind it
      {0.95, 0, 0.9, kSecond / 4, kSecond, 3 * kSecond / 4},  // past the paced fill: up to the expected end only
      {0.45, 0, 0.9, 0, 0, 0},                                // no expected time: no pacing
      {0.10, 0.10, 0.9, 0, kSecond, 0},                       // nothing added since the switch
      {0.50, 0.10, 0.9, 0, kSecond, kSecond / 2},             // from what the switch left
      {0.925, 0.9, 0.95, 0, kSecond, kSecond / 2},            // a pace spread anew past the first one's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("fill {} base {} top {} now {} expected {}", c.fill, c.base, c.top, c.now, c.expected));
    const uint64_t got = CheckpointControl::pace_wait_ns(c.fill, c.base, c.top, c.now, 0, c.expected);
    EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.wait), 1e3);
  }
}

// A paced commit stops waiting when the run has built its image, ends, or the engine
// closes, however long the pace asked for.
TEST(CheckpointPacing, AWaitEndsWithTheRun) {
  using clock = std::chrono::steady_clock;
  for (int how = 0; how < 3; ++how) {
    SCOPED_TRACE(how);
    CheckpointControl control;
    control.TEST_expect_run_ns(uint64_t{60} * 1'000'000'000);
    ASSERT_TRUE(control.try_start());
    control.note_switched(platform::monotonic_ns(), 1000, 0);
    ASSERT_TRUE(control.pacing());
    const auto s = clock::now();
    auto paced = std::async(std::launch::async, [&] { control.pace(0.9, platform::monotonic_ns()); });
    EXPECT_EQ(paced.wait_for(milliseconds(100)), std::future_status::timeout) << "no wait";
    if (how == 0) control.note_built(platform::monotonic_ns());
    if (how == 1) control.end_run(true);
    if (how == 2) control.stop_thread();
    ASSERT_EQ(paced.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(clock::now() - s, std::chrono::seconds(10));
    EXPECT_FALSE(how != 2 && control.pacing());
  }
}

// A run found slower than expected spreads the rest of the region over the rest of it
// from where it is: the commit that finds the new pace does not wait for the change.
TEST(CheckpointPacing, ALongerRunIsPacedFromWhereItIs) {
  CheckpointControl control;
  control.TEST_expect_run_ns(1'000'000);  // 1 ms
  ASSERT_TRUE(control.try_start());
  const uint64_t t0 = 1'000'000'000;
  control.note_switched(t0, 1000, 0);
  // Half way after 500 ms: the run takes about a second, the region is at 0.45.
  control.note_progress(t0 + 500'000'000, 0.5, 0.45);
  // The commit that leaves the region at 0.45 is on the new pace; one past it waits for
  // its share of the remaining 500 ms, over which 0.9 of the room left is spread.
  EXPECT_EQ(control.TEST_pace_wait_ns(0.45, t0 + 500'000'000), 0u);
  EXPECT_NEAR(static_cast<double>(control.TEST_pace_wait_ns(0.6975, t0 + 500'000'000)), 250e6, 1e3);
  control.end_run(true);
}

// A commit that finds the run past its expected end takes it to need as long again as it
// has taken: half of the room left is spread over that, from that commit's fill, and a
// progress note later projects from the run's start.
TEST(CheckpointPacing, ARunPastItsExpectedEndIsTakenToNeedAsLongAgain) {
  using clock = std::chrono::steady_clock;
  constexpr uint64_t kMs = 1'000'000;
  CheckpointControl control;
  control.TEST_expect_run_ns(100 * kMs);
  ASSERT_TRUE(control.try_start());
  const uint64_t t0 = 1'000'000'000;
  control.note_switched(t0, 1000, 0);
  const auto s = clock::now();
  control.pace(0.9, t0 + 300 * kMs);  // on the new pace itself: no wait
  EXPECT_LT(clock::now() - s, milliseconds(50));
  // From 0.9 to 0.95 over the next 300 ms.
  EXPECT_NEAR(static_cast<double>(control.TEST_pace_wait_ns(0.925, t0 + 300 * kMs)), 150e6, 1e3);
  // Still collecting after 600 ms: as long again once more, half of what is left.
  control.pace(0.95, t0 + 600 * kMs);
  EXPECT_NEAR(static_cast<double>(control.TEST_pace_wait_ns(0.9625, t0 + 600 * kMs)), 300e6, 1e3);
  // Collected at 700 ms: the run takes 2 s, 1.3 s more; 0.9 of the room left is spread
  // over them.
  control.note_progress(t0 + 700 * kMs, 0.35, 0.96);
  EXPECT_NEAR(static_cast<double>(control.TEST_pace_wait_ns(0.978, t0 + 700 * kMs)), 650e6, 1e3);
  control.end_run(true);
}

}  // namespace thread_runs
}  // namespace
}  // namespace zentoq
