// The background checkpoint: its state machine, the usage test commit relies on, open
// transactions that span it, and what a failure leaves behind.
#include <future>
#include <thread>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;
namespace cp = checkpoint_crash_points;

// Fault plans in these tests tell image writes from header and WAL writes by offset alone: page 0
// is the header and pages 1 to 16 the WAL. A different page size or WAL size in the options would
// make this constant wrong.
constexpr uint64_t kImageStart = 17 * 4096;  // first page after the 16-page WAL area

// ---- should_checkpoint ------------------------------------------------------------------

struct UsageCase {
  const char* name;
  // Bytes the WAL is filled to before the question is asked.
  uint64_t primary_bytes;
  // Fraction of the active region. Usage equal to it already counts as reached: 24576 / 49152 is
  // exactly 0.5, while 24568 / 49152 falls just short.
  double threshold;
  bool expected;
};

// The primary region of a 64 KiB WAL area is 49152 bytes.
const UsageCase kUsageCases[] = {
    {"exactly_half", 24576, 0.5, true}, {"one_frame_below_half", 24568, 0.5, false}, {"full", 49152, 1.0, true},
    {"almost_full", 49144, 1.0, false}, {"zero_threshold_always", 96, 0.0, true},
};

class ShouldCheckpoint : public ::testing::TestWithParam<UsageCase> {};

TEST_P(ShouldCheckpoint, ComparesPrimaryUsageFromPositionZero) {
  const UsageCase& c = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file());
  commit_filling(*db, c.primary_bytes);
  // Makes sure the fill landed on the exact byte, since the cases differ by as little as 8 bytes.
  EXPECT_EQ(db->header().wal_primary_head, c.primary_bytes);
  EXPECT_EQ(db->should_checkpoint(c.threshold), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShouldCheckpoint, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ShouldCheckpoint, EmptySecondaryRegionCountsAsUnused) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  // Fills the primary region completely. If usage were still measured there after the switch, even
  // the tiny threshold below would be reached.
  commit_filling(*db, 49152);
  {
    // The switch's header write fails: the secondary region stays active, empty.
    FaultPlanScope faults(fail_once(header_write));
    EXPECT_FALSE(db->background_checkpoint().has_value());
  }
  EXPECT_EQ(db->header().active_wal_region, 1);
  // Usage is 0 / 16384, which is below 1e-9 but not below 0.0, so a zero threshold asks for a
  // checkpoint even when the region is empty.
  EXPECT_FALSE(db->should_checkpoint(1e-9));
  EXPECT_TRUE(db->should_checkpoint(0.0));
  commit_filling(*db, 8192);  // half of the 16384-byte secondary region
  EXPECT_TRUE(db->should_checkpoint(0.5));
  EXPECT_FALSE(db->should_checkpoint(0.51));
}

// ---- State machine ----------------------------------------------------------------------

struct Observation {
  // An owned copy, as the callback receives only a view of the name.
  std::string point;
  CheckpointState state;
  bool running;
  bool nested_ok;
};

// The crash-point callback runs in the middle of the checkpoint. There it records the state and
// calls background_checkpoint() again. That nested call has to return success without starting
// anything, which the generation of 1 confirms at the end.
TEST(BackgroundState, SecondCallWhileRunningIsANoOpAndBothOutcomesEndIdle) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "a"); });
  std::vector<Observation> seen;
  {
    platform::FaultPlan plan;
    SingleFileDb* engine = db.get();
    // Only calls that need no lock the checkpoint holds at these points.
    plan.on_crash_point = [&seen, engine](std::string_view name) {
      if (name == cp::kAfterImageWrite || name == cp::kAfterSwitchSync || name == cp::kAfterHeaderWrite) {
        const CheckpointState state = engine->TEST_checkpoint_state();
        const bool running = engine->is_checkpoint_running();
        seen.push_back({std::string(name), state, running, engine->background_checkpoint().has_value()});
      }
      return platform::FaultDecision{};
    };
    FaultPlanScope faults(std::move(plan));
    ok(db->background_checkpoint());
  }
  // In the order the points are reached: switch to the secondary region, write the image, write
  // the final header. The state becomes Completing only after the image is written.
  const std::vector<std::pair<std::string_view, CheckpointState>> expected = {
      {cp::kAfterSwitchSync, CheckpointState::Running},
      {cp::kAfterImageWrite, CheckpointState::Running},
      {cp::kAfterHeaderWrite, CheckpointState::Completing}};
  // The loop indexes both lists, so their lengths must match first.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].point, expected[i].first);
    EXPECT_EQ(seen[i].state, expected[i].second) << seen[i].point;
    EXPECT_TRUE(seen[i].running);
    EXPECT_TRUE(seen[i].nested_ok);
  }
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  EXPECT_FALSE(db->is_checkpoint_running());
  DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_generation, 1u) << "the nested calls did nothing";
  EXPECT_EQ(h.wal_head, 0u);
  EXPECT_EQ(std::pair(h.active_wal_region, h.checkpoint_in_progress), std::pair(uint8_t{0}, uint8_t{0}));

  // A failed build also ends Idle with both flags cleared, the old image still named.
  in_tx(*db, [&] { node(*db, "b"); });
  {
    FaultPlanScope faults(fail_once(
        [](const platform::IoEvent& ev) { return ev.op == platform::IoOp::Write && ev.offset >= kImageStart; }));
    // The caller gets the error of the failed image write, and generation 1 remains the current
    // image.
    EXPECT_EQ(text_of(db->background_checkpoint()), "IO error: Input/output error (os error 5)");
  }
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  h = disk_header(dir.file());
  EXPECT_EQ(std::pair(h.active_wal_region, h.checkpoint_in_progress), std::pair(uint8_t{0}, uint8_t{0}));
  EXPECT_EQ(h.snapshot_generation, 1u);
  close_ok(std::move(db));
  // Node "a" comes from the image and "b" from the WAL, so a reopen shows that the failed build
  // lost neither.
  db = open_ok(dir.file());
  EXPECT_TRUE(db->get_node_by_key("a") && db->get_node_by_key("b"));
}

// ---- Warnings of the recovery after a failed build ----------------------------------------

struct WarningCase {
  const char* name;
  platform::IoOp fail_op;  // the operation of the recovery's header step that fails
  const char* text;
};

const WarningCase kWarnings[] = {
    {"header_write", platform::IoOp::Write,
     "Warning: Failed to write checkpoint header during recovery: IO error: Input/output error (os error 5)\n"},
    {"header_sync", platform::IoOp::Sync,
     "Warning: Failed to sync checkpoint header during recovery: IO error: Input/output error (os error 5)\n"},
};

class RecoveryWarning : public ::testing::TestWithParam<WarningCase> {};

// Two faults are needed: one makes the build fail, the next hits the recovery that follows. The
// recovery's failure only prints a warning; the status returned is the build's. Both carry the
// same system error text, so the captured stderr is what tells them apart.
TEST_P(RecoveryWarning, IsPrintedAndTheBuildErrorReturned) {
  const WarningCase& c = GetParam();
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "a"); });
  // Fail the first image write, then the next operation of the kind under test.
  auto phase = std::make_shared<int>(0);
  // The phase counter goes from 0 (waiting for an image write) to 1 (waiting for the recovery
  // step) to 2 (both faults used). A write counts in phase 1 only at offset 0, the header page; a
  // sync is taken wherever it occurs.
  platform::FaultPlan plan;
  plan.on_io = [phase, op = c.fail_op](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (*phase == 0 && ev.op == platform::IoOp::Write && ev.offset >= kImageStart) {
      *phase = 1;
      d.action = platform::FaultAction::Fail;
    } else if (*phase == 1 && ev.op == op && (op != platform::IoOp::Write || ev.offset == 0)) {
      *phase = 2;
      d.action = platform::FaultAction::Fail;
    }
    return d;
  };
  ::testing::internal::CaptureStderr();
  Status st;
  {
    FaultPlanScope faults(std::move(plan));
    st = db->background_checkpoint();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.text);
  EXPECT_EQ(text_of(st), "IO error: Input/output error (os error 5)");
  // Without this the test could pass although the second fault was never triggered.
  EXPECT_EQ(*phase, 2);
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  close_ok(std::move(db));
  db = open_ok(dir.file());
  // The commit is still readable although the recovery could not finish its header step.
  EXPECT_TRUE(db->get_node_by_key("a"));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecoveryWarning, ::testing::ValuesIn(kWarnings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Transactions open across a background checkpoint --------------------------------------

TEST(OpenTransaction, BegunBeforeTheSwitchCommitsWholeAfterCompletion) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "before"); });
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t carried = node(*db, "carried");
  ok(db->set_node_prop(carried, 1, PropertyValue::of_int(5)));
  ok(db->background_checkpoint());
  // Written after the completion: into the primary region behind the carried records.
  ok(db->set_node_prop(carried, 2, PropertyValue::of_int(6)));
  ASSERT_TRUE(db->commit().has_value());
  EXPECT_EQ(disk_header(dir.file()).snapshot_generation, 1u);
  close_ok(std::move(db));

  // Only what is in the file counts from here on: both properties have to come back, the one set
  // before the checkpoint and the one set after it.
  db = open_ok(dir.file());
  auto id = db->get_node_by_key("carried");
  ASSERT_TRUE(id.has_value()) << "the transaction's Begin survived the checkpoint";
  EXPECT_EQ(sorted(db->get_node_props(*id)),
            (std::map<uint32_t, PropertyValue>{{1, PropertyValue::of_int(5)}, {2, PropertyValue::of_int(6)}}));
  EXPECT_TRUE(db->get_node_by_key("before"));
}

// Records of the open transaction must not end up in the image as if they were committed. After
// the rollback and a reopen, only the node committed later exists.
TEST(OpenTransaction, RolledBackAfterTheCheckpointLeavesNothing) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db->begin().has_value());
  node(*db, "dropped");
  ok(db->background_checkpoint());
  ok(db->rollback());
  in_tx(*db, [&] { node(*db, "kept"); });
  close_ok(std::move(db));
  db = open_ok(dir.file());
  EXPECT_FALSE(db->get_node_by_key("dropped"));
  EXPECT_TRUE(db->get_node_by_key("kept"));
  EXPECT_EQ(db->node_ids().size(), 1u);
}

TEST(OpenTransaction, OfAnotherThreadSurvivesTheAutomaticCheckpoint) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = true;
  o.background_checkpoint = true;
  o.checkpoint_threshold = 0.0;  // every commit checkpoints
  auto db = open_ok(dir.file(), o);
  // These fix the order of the threads: the other transaction is open before this thread commits,
  // and it commits only after the checkpoint has been awaited.
  std::promise<void> begun, go;
  std::jthread other([&] {
    EXPECT_TRUE(db->begin().has_value());
    node(*db, "other");
    begun.set_value();
    go.get_future().wait();
    EXPECT_TRUE(db->commit().has_value());
  });
  begun.get_future().wait();
  in_tx(*db, [&] { node(*db, "mine"); });
  db->TEST_await_auto_checkpoint();
  // Read while the other transaction is still open, so its own commit cannot have added a second
  // generation.
  EXPECT_EQ(db->header().snapshot_generation, 1u) << "the commit started a checkpoint";
  go.set_value();
  // The other thread uses the engine up to its commit, so it has to end before the engine is
  // closed.
  other.join();
  close_ok(std::move(db));
  db = open_ok(dir.file(), o);
  EXPECT_TRUE(db->get_node_by_key("mine"));
  EXPECT_TRUE(db->get_node_by_key("other"));
}

// ---- Records in the secondary region when a build fails -------------------------------------

TEST(FailedBuild, SecondaryRegionRecordsStayReachable) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "first"); });
  {
    FaultPlanScope faults(fail_once(header_write));  // the switch's header write
    EXPECT_FALSE(db->background_checkpoint().has_value());
  }
  ASSERT_EQ(db->header().active_wal_region, 1);
  in_tx(*db, [&] { node(*db, "in_secondary"); });
  // By now the file shows the in-progress flag too, so the next checkpoint starts from an
  // unfinished one both in memory and on disk.
  EXPECT_EQ(disk_header(dir.file()).checkpoint_in_progress, 1);
  {
    FaultPlanScope faults(fail_once(
        [](const platform::IoEvent& ev) { return ev.op == platform::IoOp::Write && ev.offset >= kImageStart; }));
    EXPECT_FALSE(db->background_checkpoint().has_value());
  }
  const DbHeader h = disk_header(dir.file());
  EXPECT_EQ(std::pair(h.active_wal_region, h.checkpoint_in_progress), std::pair(uint8_t{0}, uint8_t{0}));
  // The engine's copy of the header and the one on disk must agree after the failure, since later
  // commits build on the one in memory.
  EXPECT_EQ(db->header(), h);
  in_tx(*db, [&] { node(*db, "after"); });
  close_ok(std::move(db));
  db = open_ok(dir.file());
  for (const char* k : {"first", "in_secondary", "after"}) EXPECT_TRUE(db->get_node_by_key(k)) << k;
  EXPECT_EQ(db->node_ids().size(), 3u);
}

TEST(Completion, RecordsOfTheSecondaryRegionEndUpAtTheStartOfThePrimary) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  in_tx(*db, [&] { node(*db, "a"); });
  {
    FaultPlanScope faults(fail_once(header_write));
    EXPECT_FALSE(db->background_checkpoint().has_value());
  }
  in_tx(*db, [&] { node(*db, "b"); });  // Begin, CreateNode "b", Commit in the secondary region
  std::vector<std::string> points;
  {
    // This plan injects no fault. It only notes the crash points passed, to show that the
    // checkpoint took the path with the interim sync.
    platform::FaultPlan plan;
    plan.on_crash_point = [&points](std::string_view n) {
      points.emplace_back(n);
      return platform::FaultDecision{};
    };
    FaultPlanScope faults(std::move(plan));
    ok(db->background_checkpoint());
  }
  EXPECT_NE(std::find(points.begin(), points.end(), cp::kAfterInterimSync), points.end());
  const DbHeader h = disk_header(dir.file());
  // The sizes of the three records: Begin 24, CreateNode 40, Commit 24, together 88 bytes from the
  // start of the primary region.
  EXPECT_EQ(h.wal_head, 24u + 40u + 24u);
  EXPECT_EQ(h.wal_primary_head, h.wal_head);
  // The secondary region begins at byte 49152, so a head at that position means it is empty.
  EXPECT_EQ(h.wal_secondary_head, 49152u);
  const GraphDump before = dump(*db);
  EXPECT_EQ(before.nodes.size(), 2u);
  close_ok(std::move(db));
  db = open_ok(dir.file());
  EXPECT_EQ(dump(*db), before);
}

}  // namespace
}  // namespace zentoq
