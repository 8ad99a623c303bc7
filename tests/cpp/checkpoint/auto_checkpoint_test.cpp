// The checkpoint commit starts when the WAL fills past the threshold.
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
     "Warning: Auto-checkpoint failed: Transaction already in progress\n"},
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

}  // namespace
}  // namespace zentoq
