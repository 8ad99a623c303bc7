// Stale WAL frames after a checkpoint. In "normal" mode a commit writes its WAL frames
// and page 0 without a sync, so a power cut may keep the new page 0 (whose head covers
// the new frames) and lose the frames, or the reverse. A checkpoint leaves the WAL
// region to be written again from its start: the frames of the previous generation there
// must not pass for the lost ones.
//
// Node "x" gets val 1, then 2, in two commits of equal size; a checkpoint puts val 2 in
// the image; a forked child commits val 3 (a frame run of that same size, at offset 0)
// and cuts the power keeping only page 0's writes, or only the WAL's. The reopened file
// must say 2 (the commit was lost) or 3, never 1 (the old frame replayed).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/wal/buffer.h"
#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

struct Case {
  const char* name;
  bool background;   // the checkpoint between the generations
  bool keep_header;  // the power cut keeps page 0's writes (else every other write)
};

constexpr Case kCases[] = {
    {"blocking_keep_header", false, true},
    {"blocking_keep_wal", false, false},
    {"background_keep_header", true, true},
    {"background_keep_wal", true, false},
};

class StaleFramesTest : public ::testing::TestWithParam<Case> {};

TEST_P(StaleFramesTest, PowerCutNeverReplaysFramesFromBeforeTheCheckpoint) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("stale.zq");
  // The whole run is the child's: the parent opens the file only after the cut.
  const pid_t pid = run_in_child(path, [&](SingleFileDb& db) {
    const auto x = x_set_twice(db);
    if (!x) ::_exit(3);
    if (!(c.background ? db.background_checkpoint() : db.checkpoint()).has_value()) ::_exit(4);
    platform::FaultPlan plan;
    plan.track_unsynced = true;
    plan.exit_code = kCutExit;
    const bool keep_header = c.keep_header;
    plan.keep_unsynced = [keep_header](std::string_view, uint64_t offset, uint64_t) {
      return (offset == 0) == keep_header;
    };
    set_val_3_and_cut(db, x, std::move(plan));
  });
  auto db = reopen_after_cut_of_val_3(pid, path);
  ASSERT_TRUE(db);
  // Written over again from there, the WAL still replays only what it should.
  ASSERT_TRUE(set_val(*db, *db->get_node_by_key("x"), 4));
  close_ok(std::move(db));
  db = open_ok(path, normal_sync_options());
  ASSERT_TRUE(db);
  EXPECT_EQ(val_of_x(*db), 4);
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Cuts, StaleFramesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What a completed checkpoint leaves in the WAL area: zeros past page 0's heads in both
// regions. The frames of a transaction open across a background run are carried to the
// secondary region at its switch and moved to the primary one at its completion: the
// originals, no longer named, are zeroed too, or a later switch would write new frames
// in front of them.
TEST(WalPastTheHeads, IsZeroOnDiskAfterACheckpoint) {
  struct {
    const char* name;
    bool background;
    bool open_across;  // a write transaction open across the checkpoint (background runs only)
  } const cases[] = {
      {"blocking", false, false}, {"background", true, false}, {"background, open transaction", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir.file("zeroed.zq");
    auto db = open_ok(path, normal_sync_options());
    ASSERT_TRUE(db);
    ASSERT_TRUE(x_set_twice(*db));
    std::promise<void> begun, release;
    std::thread holder;
    if (c.open_across) {
      holder = std::thread([&] {
        EXPECT_TRUE(db->begin().has_value() && db->create_node("open").has_value());
        begun.set_value();
        release.get_future().wait();
      });
      begun.get_future().wait();
    }
    ok(c.background ? db->background_checkpoint() : db->checkpoint());
    if (c.open_across) {
      release.set_value();
      holder.join();
    }
    const WalBuffer wal = WalBuffer::from_header(disk_header(path));
    const std::vector<uint8_t> bytes = file_bytes(path);
    ASSERT_GE(bytes.size(), wal.area_offset() + wal.area_size());
    auto nonzero_in = [&](uint64_t from, uint64_t to) {
      const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(wal.area_offset());
      return std::count_if(at + static_cast<std::ptrdiff_t>(from), at + static_cast<std::ptrdiff_t>(to),
                           [](uint8_t b) { return b != 0; });
    };
    EXPECT_EQ(nonzero_in(wal.primary_head(), wal.primary_size()), 0) << "primary region";
    EXPECT_EQ(nonzero_in(std::max(wal.secondary_head(), wal.secondary_start()), wal.area_size()), 0)
        << "secondary region";
    EXPECT_EQ(wal.primary_head() != 0, c.open_across) << "the open transaction's frames were moved";
    close_ok(std::move(db));
  }
}

}  // namespace
}  // namespace zentoq
