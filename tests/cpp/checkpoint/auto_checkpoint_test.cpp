// The checkpoint commit starts when the WAL fills past the threshold.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

struct AutoCase {
  const char* name;
  bool auto_checkpoint;
  bool background;
  double threshold;
  bool open_tx_elsewhere;
  uint64_t expected_generation;
  const char* warning;
};

const AutoCase kAutoCases[] = {
    {"blocking_at_threshold", true, false, 0.25, false, 1, ""},
    {"background_at_threshold", true, true, 0.25, false, 1, ""},
    {"below_threshold", true, true, 0.26, false, 0, ""},
    {"switched_off", false, false, 0.0, false, 0, ""},
    {"background_with_a_transaction_open", true, true, 0.25, true, 1, ""},
    {"blocking_refused_by_an_open_transaction", true, false, 0.25, true, 0,
     "Warning: Auto-checkpoint failed: Transaction already in progress; commits go on in the WAL, and the next "
     "commit tries again\n"},
};

class AutoCheckpoint : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoCheckpoint, RunsAfterTheCommitThatReachesTheThreshold) {
  const AutoCase& c = GetParam();
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = c.auto_checkpoint;
  o.background_checkpoint = c.background;
  o.checkpoint_threshold = c.threshold;
  auto db = open_ok(dir.file(), o);
  std::optional<TxOnOtherThread> other;
  if (c.open_tx_elsewhere) other.emplace(*db);
  ::testing::internal::CaptureStderr();
  commit_filling(*db, 12288);  // a quarter of the primary region
  // The background checkpoint runs on the engine's checkpoint thread.
  db->TEST_await_auto_checkpoint();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  const DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_generation, c.expected_generation);
  if (c.expected_generation != 0) {
    EXPECT_EQ(h.wal_head, 0u);
  }
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
}

INSTANTIATE_TEST_SUITE_P(Cases, AutoCheckpoint, ::testing::ValuesIn(kAutoCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An automatic checkpoint that fails (its image cannot be written: a full disk, a file
// size limit) is not tried again by every later commit, which would cost a whole
// checkpoint each, but once the WAL has filled by another sixteenth of its region.
class AutoCheckpointRetry : public ::testing::TestWithParam<bool> {};

TEST_P(AutoCheckpointRetry, WaitsForTheNextStepOfTheWal) {
  ScratchDir dir;
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = true;
  o.background_checkpoint = GetParam();
  o.checkpoint_threshold = 0.25;
  auto db = open_ok(dir.file(), o);
  const DbHeader h = disk_header(dir.file());
  const uint64_t past_wal = (h.wal_start_page + h.wal_page_count) * 4096;
  // Image writes (past the WAL area) fail as with no room left; each is one attempt.
  auto attempts = std::make_shared<int>(0);
  std::optional<platform::ScopedFaultPlan> full_disk;
  full_disk.emplace([attempts, past_wal](const platform::IoEvent& ev) {
    platform::FaultDecision d;
    if (ev.op == platform::IoOp::Write && ev.offset >= past_wal) {
      ++*attempts;
      d.action = platform::FaultAction::Fail;
      d.error_number = 28;  // ENOSPC
    }
    return d;
  });
  ::testing::internal::CaptureStderr();
  // The primary region is 49152 bytes: the first commit fills it to the threshold, each
  // later one by 1/48, so every third one reaches the next sixteenth (0.3125, 0.375, ...).
  // Each commit's checkpoint (on the checkpoint thread when it is the background one)
  // has ended before the next commit.
  auto commit_and_wait = [&](uint64_t bytes) {
    commit_filling(*db, bytes);
    db->TEST_await_auto_checkpoint();
  };
  commit_and_wait(12288);
  for (int i = 0; i < 12; ++i) commit_and_wait(1024);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*attempts, 5);  // at 0.25, 0.3125, 0.375, 0.4375 and 0.5
  // One warning: why, and what happens meanwhile.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
  EXPECT_TRUE(warnings.starts_with("Warning: Auto-checkpoint failed: IO error: ")) << warnings;
  EXPECT_NE(warnings.find("No space left on device"), std::string::npos) << warnings;
  EXPECT_TRUE(warnings.ends_with(
      "; commits go on in the WAL, and the automatic checkpoint is tried again at 32% WAL use or in 60 s\n"))
      << warnings;
  EXPECT_EQ(disk_header(dir.file()).snapshot_generation, 0u);

  // Room again: the commit that reaches the next step checkpoints.
  full_disk.reset();
  for (int i = 0; i < 3; ++i) commit_and_wait(1024);
  EXPECT_EQ(*attempts, 5);
  EXPECT_EQ(disk_header(dir.file()).snapshot_generation, 1u);
  EXPECT_EQ(db->TEST_checkpoint_state(), CheckpointState::Idle);
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AutoCheckpointRetry, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "background" : "blocking"); });

}  // namespace
}  // namespace zentoq
