// Close with a checkpoint threshold.
#include <cmath>
#include <limits>
#include <thread>

#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

struct CloseCase {
  const char* name;
  double threshold;
  uint64_t fill;  // bytes of the primary region (49152) committed besides the keyed node
  bool read_only;
  bool open_tx_elsewhere;
  const char* result;
  bool checkpointed;
};

const CloseCase kCloseCases[] = {
    {"above_one_checkpoints_a_full_wal", 2.0, 49152 - 88, false, false, "ok", true},
    {"above_one_keeps_a_partial_wal", 2.0, 24576, false, false, "ok", false},
    {"negative_always_checkpoints", -1.0, 0, false, false, "ok", true},
    {"half_reached", 0.5, 24576 - 88, false, false, "ok", true},
    {"half_not_reached", 0.5, 24568 - 88, false, false, "ok", false},
    {"nan_refused", std::numeric_limits<double>::quiet_NaN(), 0, false, false,
     "Internal error: invalid close checkpoint threshold: NaN", false},
    {"infinity_refused", std::numeric_limits<double>::infinity(), 0, false, false,
     "Internal error: invalid close checkpoint threshold: inf", false},
    {"read_only_never_checkpoints", -1.0, 0, true, false, "ok", false},
    {"open_transaction_refused", -1.0, 0, false, true, "Transaction already in progress", false},
};

class CloseThreshold : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseThreshold, CheckpointsWhenTheActiveRegionIsFullEnough) {
  const CloseCase& c = GetParam();
  ScratchDir dir;
  // Sync mode Off: nothing reaches the file before close, so a close that does not write
  // out the commits shows. A refused threshold or checkpoint is the close's error, and the
  // commits still reach the file.
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  if (c.read_only) {
    close_ok(open_ok(dir.file(), o));
    o.read_only = true;
  }
  auto db = open_ok(dir.file(), o);
  if (!c.read_only) {
    in_tx(*db, [&] { node(*db, "k"); });  // 24 + 40 + 24 = 88 bytes
    if (c.fill != 0) commit_filling(*db, c.fill);
  }
  std::optional<TxOnOtherThread> other;
  if (c.open_tx_elsewhere) other.emplace(*db);
  EXPECT_EQ(text_of(SingleFileDb::close(std::move(db), c.threshold)), c.result);

  const DbHeader h = disk_header(dir.file());
  EXPECT_EQ(h.snapshot_generation, c.checkpointed ? 1u : 0u);
  auto reopened = open_ok(dir.file(), o);
  EXPECT_EQ(reopened->get_node_by_key("k").has_value(), !c.read_only);
  if (c.checkpointed) {
    EXPECT_EQ(h.wal_head, 0u);
    EXPECT_TRUE(reopened->read_delta([](const DeltaState& d) { return d.empty(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseThreshold, ::testing::ValuesIn(kCloseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
