// Stale frames behind the records a background checkpoint moves to the start of the
// primary region. The move writes them over the older frames there; when they end
// inside an older frame, the older frames after it still pass their CRC. A crash before
// the checkpoint zeroes them leaves them on disk, and an open that zeroes only the
// intact run after the heads does not reach them. In "normal" mode a later power cut
// that keeps page 0 but loses the WAL pages written over them then shows a bad frame
// with intact frames after it: the open was refused as damaged.
//
// The first child commits nodes with long keys (the older frames), holds a transaction
// with a short key open on another thread (its frames are the ones moved), and crashes
// at a step of the checkpoint's completion. The second child opens the file, commits
// past the older frames and cuts the power keeping only page 0's writes.
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "fixture.h"

namespace zentoq::moved_records {
namespace {

using namespace test;

constexpr uint64_t kOlder = 40;

struct Case {
  const char* name;
  std::string_view crash_at;
};

const Case kCases[] = {
    {"after_move_sync", checkpoint_crash_points::kAfterMoveSync},
    {"after_header_sync", checkpoint_crash_points::kAfterHeaderSync},
};

std::string long_key(uint64_t i) { return fmt::format("node-with-a-long-key-{:020}", i); }

[[noreturn]] void crash_in_completion(const std::string& path, std::string_view crash_at) {
  auto opened = SingleFileDb::open(path, normal_sync_options());
  if (!opened) ::_exit(2);
  SingleFileDb& db = **opened;
  for (uint64_t i = 0; i < kOlder; ++i) {
    if (!commit_node(db, long_key(i))) ::_exit(3);
  }
  std::promise<void> begun;
  std::thread holder([&] {
    if (!db.begin().has_value() || !db.create_node("x").has_value()) ::_exit(4);
    begun.set_value();
    for (;;) ::pause();
  });
  begun.get_future().wait();
  platform::FaultPlan plan;
  plan.on_crash_point = [crash_at](std::string_view name) {
    platform::FaultDecision d;
    if (name == crash_at) d.action = platform::FaultAction::Crash;
    return d;
  };
  plan.exit_code = kCutExit;
  platform::install_fault_plan(std::move(plan));
  (void)db.background_checkpoint();
  ::_exit(5);
}

[[noreturn]] void commit_then_cut(const std::string& path) {
  auto opened = SingleFileDb::open(path, normal_sync_options());
  if (!opened) ::_exit(2);
  SingleFileDb& db = **opened;
  platform::FaultPlan plan;
  plan.track_unsynced = true;
  plan.exit_code = kCutExit;
  plan.keep_unsynced = [](std::string_view, uint64_t offset, uint64_t) { return offset == 0; };
  platform::install_fault_plan(std::move(plan));
  for (uint64_t i = 0; i < 2 * kOlder; ++i) {
    if (!commit_node(db, long_key(1000 + i))) ::_exit(3);
  }
  platform::power_cut(kCutExit);
}

class MovedRecordsTest : public ::testing::TestWithParam<Case> {};

TEST_P(MovedRecordsTest, StaleFramesBehindThemNeverFailAnOpenAfterAPowerCut) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("moved.zq");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) crash_in_completion(path, c.crash_at);
  ASSERT_EQ(exit_code_of(pid), kCutExit);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) commit_then_cut(path);
  ASSERT_EQ(exit_code_of(pid), kCutExit);

  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    SingleFileOpenOptions o = normal_sync_options();
    o.read_only = read_only;
    auto db = SingleFileDb::open(path, o);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    for (uint64_t i = 0; i < kOlder; ++i) EXPECT_TRUE((*db)->get_node_by_key(long_key(i)).has_value()) << i;
    EXPECT_FALSE((*db)->get_node_by_key("x").has_value()) << "the open transaction never committed";
    // The second child's commits were never synced: any prefix of them may be there.
    uint64_t later = 0;
    while ((*db)->get_node_by_key(long_key(1000 + later)).has_value()) ++later;
    EXPECT_EQ((*db)->node_ids().size(), kOlder + later);
    ASSERT_TRUE(SingleFileDb::close(std::move(*db)).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Crashes, MovedRecordsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A commit acknowledged while a background run writes its image lies in the secondary
// region alone until the run's completion moves it to the start of the primary one. The
// move is synced before the page 0 that names it there: a power cut that keeps that
// page 0 but not the moved pages would show the older frames there instead, and lose
// the commit.
TEST(MovedRecords, ACommitMadeDuringTheRunSurvivesAPowerCutKeepingTheFinalPage0) {
  ScratchDir dir;
  const std::string path = dir.file("moved.zq");
  const pid_t pid = run_in_child(
      path,
      [](SingleFileDb& db) {
        if (!commit_node(db, "before")) ::_exit(3);
        platform::FaultPlan plan;
        plan.track_unsynced = true;
        plan.exit_code = kCutExit;
        plan.keep_unsynced = [](std::string_view, uint64_t offset, uint64_t) { return offset == 0; };
        plan.on_crash_point = [&db](std::string_view name) {
          platform::FaultDecision d;
          if (name == checkpoint_crash_points::kAfterImageWrite) {
            d.pause = [&db] {
              if (!commit_node(db, "during")) ::_exit(4);
            };
          } else if (name == checkpoint_crash_points::kAfterHeaderWrite) {
            d.action = platform::FaultAction::PowerCut;
          }
          return d;
        };
        platform::install_fault_plan(std::move(plan));
        (void)db.background_checkpoint();
        ::_exit(5);
      },
      small_options());  // sync mode "full"
  ASSERT_GE(pid, 0);
  ASSERT_EQ(exit_code_of(pid), kCutExit);
  auto db = open_ok(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->get_node_by_key("before").has_value());
  EXPECT_TRUE(db->get_node_by_key("during").has_value()) << "an acknowledged commit was lost";
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::moved_records
