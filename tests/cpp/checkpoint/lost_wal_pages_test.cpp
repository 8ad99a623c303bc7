// WAL pages lost in a power cut in "normal" mode. Nothing is synced between two
// checkpoints, so the disk may keep any subset of the pages written since the last one,
// in any order: page 0 and a later WAL page may survive while an earlier WAL page does
// not. The bytes after the lost page were never covered by a sync; the open must take
// them for a torn tail and keep everything before it, not refuse the file as damaged.
//
// A forked child checkpoints, then commits (group commit, a thread per commit, as
// concurrent committers would) until the WAL spans several pages, and cuts the power
// keeping every unsynced write but those of one WAL page.
//
// Disabled while page 0 does not record how far the WAL was synced when it was written:
// without that, recovery cannot tell this state from damage to frames that were synced
// (a lost or zeroed page with intact frames after it), which a strict open refuses.
// Run it with --gtest_also_run_disabled_tests.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "fixture.h"

namespace zentoq::lost_wal_pages {
namespace {

using namespace test;

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kMaxCommits = 2000;

struct Case {
  const char* name;
  bool group;
  uint32_t lost_wal_page;  // the WAL page whose writes the cut undoes (0 = the first)
};

constexpr Case kCases[] = {
    {"group_first_page", true, 0},
    {"group_second_page", true, 1},
    {"single_first_page", false, 0},
};

SingleFileOpenOptions normal_options(bool group) {
  SingleFileOpenOptions o = normal_sync_options();
  o.page_size = kPageSize;
  o.group_commit_enabled = group;
  o.group_commit_window_ms = 0;
  return o;
}

bool commit_node(SingleFileDb& db, uint64_t i) {
  return db.begin().has_value() && db.create_node(fmt::format("n{}", i)).has_value() && db.commit().has_value();
}

class LostWalPagesTest : public ::testing::TestWithParam<Case> {};

TEST_P(LostWalPagesTest, DISABLED_UnsyncedPagesLostOutOfOrderAreATornTail) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("lost.zq");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = SingleFileDb::open(path, normal_options(c.group));
    if (!opened) ::_exit(2);
    SingleFileDb& db = **opened;
    if (!commit_node(db, 0) || !db.checkpoint().has_value()) ::_exit(3);
    const uint64_t lost = ((*opened)->header().wal_start_page + c.lost_wal_page) * kPageSize;
    platform::FaultPlan plan;
    plan.track_unsynced = true;
    plan.exit_code = kCutExit;
    plan.keep_unsynced = [lost](std::string_view, uint64_t offset, uint64_t length) {
      return offset + length <= lost || offset >= lost + kPageSize;
    };
    platform::install_fault_plan(std::move(plan));
    // Until the WAL reaches a page past the lost one.
    const uint64_t reach = (c.lost_wal_page + 2) * uint64_t{kPageSize};
    for (uint64_t i = 1; db.header().wal_head < reach; ++i) {
      bool ok = false;
      // Each commit on a thread of its own: the group-commit leader is whoever comes.
      std::jthread([&] { ok = i <= kMaxCommits && commit_node(db, i); }).join();
      if (!ok) ::_exit(4);
    }
    platform::power_cut(kCutExit);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCutExit) << status;

  // The read-only check the crash campaign makes, then a writable open.
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    SingleFileOpenOptions o = normal_options(c.group);
    o.read_only = read_only;
    auto db = SingleFileDb::open(path, o);
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    // The transactions whose frames lie wholly before the lost page, and no other.
    uint64_t present = 0;
    while ((*db)->get_node_by_key(fmt::format("n{}", present)).has_value()) ++present;
    EXPECT_GE(present, 1u) << "the checkpointed node is gone";
    EXPECT_LE(present, kMaxCommits);
    EXPECT_EQ((*db)->node_ids().size(), present) << "the survivors are a prefix";
    if (c.lost_wal_page > 0) {
      EXPECT_GT(present, 1u) << "the first WAL page survived";
    }
    ASSERT_TRUE(SingleFileDb::close(std::move(*db)).has_value());
  }
  // Written over from the torn tail, the WAL replays the new commit after another open.
  {
    auto db = open_ok(path, normal_options(c.group));
    ASSERT_TRUE(db);
    ASSERT_TRUE(commit_node(*db, 1000));
    close_ok(std::move(db));
  }
  auto db = open_ok(path, normal_options(c.group));
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->get_node_by_key("n1000").has_value());
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Cuts, LostWalPagesTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq::lost_wal_pages
