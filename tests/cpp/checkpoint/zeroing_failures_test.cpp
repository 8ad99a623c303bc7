// The WAL bytes a checkpoint leaves behind when zeroing them fails. Page 0 must never
// name a WAL head over bytes that may hold intact frames of an earlier generation unless
// they were zeroed and synced first: a power cut that keeps a later page 0 but not its
// WAL pages would let the open replay the old frames. So the marks of a failed zeroing
// outlive whatever rebuilds the WAL positions, and the next commit zeroes before it
// writes; and nothing that failed half way leaves memory naming records that are not
// durable where it says, nor zeroes records the page 0 on disk still names. Nor may an
// open take for clean a WAL whose old frames lie behind an empty page.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixture.h"

namespace zentoq::zeroing_failures {
namespace {

using namespace test;

// small_options(): the WAL area is pages 1..16, the image behind it.
constexpr uint64_t kWalStart = 4096;
constexpr uint64_t kImageStart = 17 * 4096;

bool in_wal(const platform::IoEvent& ev) { return ev.offset >= kWalStart && ev.offset < kImageStart; }
bool writes(const platform::IoEvent& ev) { return ev.op == platform::IoOp::Write; }

// Steps through `steps` in order: each I/O event that matches the current step moves to
// the next one, and fails when the step says so. `*at` counts the steps passed.
struct Step {
  std::function<bool(const platform::IoEvent&)> match;
  bool fail = false;
};
platform::FaultPlan in_order(std::vector<Step> steps, std::shared_ptr<size_t> at) {
  platform::FaultPlan plan;
  plan.on_io = [steps = std::move(steps), at](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (*at < steps.size() && steps[*at].match(ev)) {
      if (steps[*at].fail) d.action = platform::FaultAction::Fail;
      ++*at;
    }
    return d;
  };
  return plan;
}

// "first" in the primary region; a background run whose switch header write fails
// leaves page 0 naming the secondary region too (checkpoint_in_progress 1), and
// "in_secondary" is committed there.
void commit_into_named_secondary(SingleFileDb& db) {
  in_tx(db, [&] { node(db, "first"); });
  {
    FaultPlanScope faults(fail_once(header_write));
    EXPECT_FALSE(db.background_checkpoint().has_value());
  }
  in_tx(db, [&] { node(db, "in_secondary"); });
}

// A power cut that keeps page 0's writes only.
void cut_keeping_page0(platform::FaultPlan& plan) {
  plan.track_unsynced = true;
  plan.exit_code = kCutExit;
  plan.keep_unsynced = [](std::string_view, uint64_t offset, uint64_t) { return offset == 0; };
}

// Node "x" gets val 1, then 2; a blocking checkpoint puts val 2 in the image and names an
// empty WAL, but zeroing the old frames fails. A "normal" commit of val 3 then goes over
// them; the power cut keeps its page 0 only. The file must say 2 or 3, never 1.
TEST(ZeroingFailures, NextCommitZeroesBeforeItsPage0) {
  ScratchDir dir;
  const std::string path = dir.file("z.zq");
  const pid_t pid = run_in_child(path, [&](SingleFileDb& db) {
    const auto x = x_set_twice(db);
    if (!x) ::_exit(3);
    auto at = std::make_shared<size_t>(0);
    platform::install_fault_plan(
        in_order({{header_write}, {[](auto& ev) { return writes(ev) && in_wal(ev); }, true}}, at));
    if (db.checkpoint().has_value() || *at != 2) ::_exit(4);  // the zeroing failed
    platform::FaultPlan plan;
    cut_keeping_page0(plan);
    set_val_3_and_cut(db, x, std::move(plan));
  });
  if (auto db = reopen_after_cut_of_val_3(pid, path)) close_ok(std::move(db));
}

// Old frames behind an empty WAL page, past the head page 0 names. WAL page 1 (area
// bytes 0..4096) is empty on disk and page 2 holds the frames of a commit of val 1 that
// page 0 does not name, laid out as the next generation will lay out its own: a filler
// transaction of one page, then the commit of val 3. Left there, a power cut that keeps
// that generation's page 0 and loses its page 2 would let the old val 1 through. Two
// ways to get there:
//  - zeroing: a checkpoint's zeroing is cut by the power with the zeros of page 1 on
//    disk and not those of page 2 (page 0, synced before, names the new image);
//  - lost_commit: the power cut of a "normal" commit keeps WAL page 2 and loses page 1
//    and page 0.
struct OldFramesCase {
  const char* name;
  bool zeroing;
};

class OldFramesPastAnEmptyPage : public ::testing::TestWithParam<OldFramesCase> {};

TEST_P(OldFramesPastAnEmptyPage, AreZeroedBeforeTheNextGenerationIsWritten) {
  ScratchDir dir;
  const std::string path = dir.file("p.zq");
  // A cut that keeps the writes at file offsets in [from, to), a page at a time.
  const auto keep = [](platform::FaultPlan& plan, uint64_t from, uint64_t to) {
    plan.track_unsynced = true;
    plan.exit_code = kCutExit;
    plan.unsynced_piece_bytes = 4096;
    plan.keep_unsynced = [from, to](std::string_view, uint64_t offset, uint64_t) {
      return offset >= from && offset < to;
    };
  };
  const bool zeroing = GetParam().zeroing;
  pid_t pid = run_in_child(path, [&](SingleFileDb& db) {
    // Node 1 takes the filler's property; x has val 2 in the image, the WAL is empty.
    if (!commit_node(db, "filler") || !commit_node(db, "x")) ::_exit(3);
    const auto x = db.get_node_by_key("x");
    if (!x || !set_val(db, *x, 2) || !db.checkpoint().has_value()) ::_exit(3);
    platform::FaultPlan plan;
    if (zeroing) {
      commit_filling(db, 4096);
      if (!set_val(db, *x, 1) || !set_val(db, *x, 2)) ::_exit(4);
      auto at = std::make_shared<size_t>(0);
      plan = in_order({{header_write},
                       {[](auto& ev) { return writes(ev) && in_wal(ev); }},
                       {[](auto& ev) { return ev.op == platform::IoOp::Sync; }, true}},
                      at);
      keep(plan, 0, kWalStart + 4096);
      platform::install_fault_plan(std::move(plan));
      if (db.checkpoint().has_value() || *at != 3) ::_exit(5);  // page 0 is durable, the zeros are not
    } else {
      keep(plan, kWalStart + 4096, kImageStart);
      platform::install_fault_plan(std::move(plan));
      commit_filling(db, 4096);
      if (!set_val(db, *x, 1)) ::_exit(4);
    }
    platform::power_cut(kCutExit);
  });
  ASSERT_GE(pid, 0);
  ASSERT_EQ(exit_code_of(pid), kCutExit);
  pid = run_in_child(path, [&](SingleFileDb& db) {
    const auto x = db.get_node_by_key("x");
    commit_filling(db, 4096);
    platform::FaultPlan plan;
    keep(plan, 0, kWalStart + 4096);
    set_val_3_and_cut(db, x, std::move(plan));
  });
  if (auto db = reopen_after_cut_of_val_3(pid, path)) close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Cuts, OldFramesPastAnEmptyPage,
                         ::testing::Values(OldFramesCase{"zeroing", true}, OldFramesCase{"lost_commit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The background completion moves R (here: the records of a commit made during the
// build) to the primary start after the interim page 0, and that write fails. A later
// "normal" commit's page 0 must not name R there, where it was never synced: a power
// cut that keeps that page 0 only still finds R, which was durable in the secondary
// region.
TEST(ZeroingFailures, FailedMoveLeavesNothingNamingTheUnsyncedCopy) {
  ScratchDir dir;
  const std::string path = dir.file("m.zq");
  const pid_t pid = run_in_child(path, [&](SingleFileDb& db) {
    for (int i = 0; i < 20; ++i) {
      if (!commit_node(db, fmt::format("old-{:040}", i))) ::_exit(3);
    }
    platform::FaultPlan plan =
        in_order({{[](auto& ev) { return writes(ev) && ev.offset >= kImageStart; }},  // the image
                  {header_write},                                                     // the interim page 0
                  {[](auto& ev) { return writes(ev) && in_wal(ev); }, true}},         // the move
                 std::make_shared<size_t>(0));
    SingleFileDb* engine = &db;
    plan.on_crash_point = [engine](std::string_view name) {
      platform::FaultDecision d;
      if (name == checkpoint_crash_points::kAfterImageBuild) {
        d.pause = [engine] {
          std::thread([engine] {
            if (!commit_node(*engine, "during")) ::_exit(9);
          }).join();
        };
      }
      return d;
    };
    platform::install_fault_plan(std::move(plan));
    if (db.background_checkpoint().has_value()) ::_exit(6);
    platform::clear_fault_plan();
    platform::FaultPlan cut;
    cut_keeping_page0(cut);
    platform::install_fault_plan(std::move(cut));
    if (!commit_node(db, "later")) ::_exit(5);
    platform::power_cut(kCutExit);
  });
  ASSERT_GE(pid, 0);
  ASSERT_EQ(exit_code_of(pid), kCutExit);
  auto db = SingleFileDb::open(path, normal_sync_options());
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_TRUE((*db)->get_node_by_key("during"));
  close_ok(std::move(*db));
}

// A background run whose switch header write failed leaves page 0 naming the secondary
// region (checkpoint_in_progress 1); a commit lands there. The next run's build fails
// and so does its page 0 write while it moves those records to the primary region: page
// 0 on disk still names them in the secondary region, which must not be zeroed before
// a page 0 that does not name it is durable. A crash then loses nothing.
TEST(ZeroingFailures, FailedRecoveryHeaderWriteKeepsTheSecondaryRegion) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Full;
  auto db = open_ok(dir.file(), o);
  commit_into_named_secondary(*db);
  auto at = std::make_shared<size_t>(0);
  ::testing::internal::CaptureStderr();
  {
    FaultPlanScope faults(
        in_order({{[](auto& ev) { return writes(ev) && ev.offset >= kImageStart; }, true}, {header_write, true}}, at));
    EXPECT_FALSE(db->background_checkpoint().has_value());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*at, 2u) << err;
  // What a crash leaves: the file as it is now.
  const std::string copy = dir.file("crash_copy.zq");
  std::filesystem::copy_file(dir.file(), copy);
  auto again = open_ok(copy, o);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->get_node_by_key("first"));
  EXPECT_TRUE(again->get_node_by_key("in_secondary"));
  close_ok(std::move(again));
  close_ok(std::move(db));
}

// An open that finds both regions named folds them with a blocking checkpoint. When
// only its zeroing fails (at the sync), the image is installed and page 0 names it with
// empty regions: the open must not fall back to naming the secondary region again,
// over the bytes it zeroed.
TEST(ZeroingFailures, FoldAtOpenKeepsItsImageWhenTheZeroingFails) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Full;
  {
    auto db = open_ok(dir.file(), o);
    commit_into_named_secondary(*db);
    close_ok(std::move(db));
  }
  ASSERT_EQ(disk_header(dir.file()).checkpoint_in_progress, 1);
  auto at = std::make_shared<size_t>(0);
  std::unique_ptr<SingleFileDb> db;
  ::testing::internal::CaptureStderr();
  {
    FaultPlanScope faults(in_order({{header_write},
                                    {[](auto& ev) { return writes(ev) && in_wal(ev); }},
                                    {[](auto& ev) { return ev.op == platform::IoOp::Sync; }, true}},
                                   at));
    db = open_ok(dir.file(), o);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(db);
  EXPECT_EQ(*at, 3u) << err;
  EXPECT_EQ(disk_header(dir.file()).checkpoint_in_progress, 0) << err;
  in_tx(*db, [&] { node(*db, "after"); });
  close_ok(std::move(db));
  auto reopened = SingleFileDb::open(dir.file(), o);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  for (const char* k : {"first", "in_secondary", "after"}) EXPECT_TRUE((*reopened)->get_node_by_key(k)) << k;
  close_ok(std::move(*reopened));
}

}  // namespace
}  // namespace zentoq::zeroing_failures
