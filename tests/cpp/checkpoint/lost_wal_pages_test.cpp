// WAL pages lost in a power cut in "normal" mode. Nothing is synced between two
// checkpoints, so the disk may keep any subset of the pages written since the last one,
// in any order: page 0 and a later WAL page may survive while an earlier WAL page does
// not. The bytes after the lost page were never covered by a sync; the open must take
// them for a torn tail and keep everything before it, not refuse the file as damaged.
//
// A forked child checkpoints, then commits (group commit, a thread per commit, as
// concurrent committers would) until the WAL spans several pages, and cuts the power
// keeping every unsynced write but those of one WAL page. Page 0 records how far the WAL
// was synced when it was written (the checkpoint's sync): what lies past that is the
// tail the cut may take, and the open cuts it with a warning. In "full" mode every
// commit is synced before it returns, so the cut finds nothing to lose. A page 0 whose
// record a writer that does not keep it left stale (it carries the words over but
// advances the change counter) says nothing: the open refuses the damage as it would
// in a file without the record.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "fixture.h"
#include "platform/file.h"
#include "support/disk_header.h"

namespace zentoq::lost_wal_pages {
namespace {

using namespace test;

constexpr uint32_t kPageSize = 4096;
constexpr uint64_t kMaxCommits = 2000;

struct Case {
  const char* name;
  bool group;
  uint32_t lost_wal_page;  // the WAL page whose writes the cut undoes (0 = the first)
  SyncMode mode = SyncMode::Normal;
  bool stale_record = false;  // page 0 rewritten as a writer that does not keep the record
};

constexpr Case kCases[] = {
    {"group_first_page", true, 0},
    {"group_second_page", true, 1},
    {"single_first_page", false, 0},
    {"single_second_page", false, 1},
    {"full_first_page", false, 0, SyncMode::Full},
    {"stale_record_refused", false, 1, SyncMode::Normal, true},
};

SingleFileOpenOptions normal_options(bool group, SyncMode mode = SyncMode::Normal) {
  SingleFileOpenOptions o = normal_sync_options();
  o.page_size = kPageSize;
  o.group_commit_enabled = group;
  o.group_commit_window_ms = 0;
  o.sync_mode = mode;
  return o;
}

// Page 0 as a writer that carries the words at 104 and 136 over unread leaves it.
void rewrite_page0_as_unaware_writer(const std::string& path) {
  DbHeader h = disk_header(path);
  h.change_counter += 1;
  auto file = platform::File::open(path, platform::OpenMode::ReadWrite);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->write_at(0, header::serialize_header(h)).has_value());
}

bool commit_node(SingleFileDb& db, uint64_t i) {
  return db.begin().has_value() && db.create_node(fmt::format("n{}", i)).has_value() && db.commit().has_value();
}

class LostWalPagesTest : public ::testing::TestWithParam<Case> {};

TEST_P(LostWalPagesTest, UnsyncedPagesLostOutOfOrderAreATornTail) {
  const Case c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file("lost.zq");
  int count_pipe[2];
  ASSERT_EQ(::pipe(count_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(count_pipe[0]);
    auto opened = SingleFileDb::open(path, normal_options(c.group, c.mode));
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
    uint64_t committed = 0;
    for (uint64_t i = 1; db.header().wal_head < reach; ++i, ++committed) {
      bool ok = false;
      // Each commit on a thread of its own: the group-commit leader is whoever comes.
      std::jthread([&] { ok = i <= kMaxCommits && commit_node(db, i); }).join();
      if (!ok) ::_exit(4);
    }
    // The commit count, for the parent.
    if (::write(count_pipe[1], &committed, sizeof committed) != sizeof committed) ::_exit(5);
    platform::power_cut(kCutExit);
  }
  ::close(count_pipe[1]);
  uint64_t committed = 0;
  ASSERT_EQ(::read(count_pipe[0], &committed, sizeof committed), static_cast<ssize_t>(sizeof committed));
  ::close(count_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCutExit) << status;

  if (c.stale_record) {
    rewrite_page0_as_unaware_writer(path);
    for (const bool read_only : {true, false}) {
      SingleFileOpenOptions o = normal_options(c.group, c.mode);
      o.read_only = read_only;
      auto db = SingleFileDb::open(path, o);
      ASSERT_FALSE(db.has_value()) << "damage the record does not vouch for was cut";
      EXPECT_EQ(db.error().kind(), DbErrorKind::InvalidWal) << db.error().to_string();
    }
    return;
  }

  // The read-only check the crash campaign makes, then a writable open.
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "writable");
    SingleFileOpenOptions o = normal_options(c.group, c.mode);
    o.read_only = read_only;
    ::testing::internal::CaptureStderr();
    auto db = SingleFileDb::open(path, o);
    const std::string warning = ::testing::internal::GetCapturedStderr();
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
    if (c.mode == SyncMode::Full) {
      EXPECT_EQ(present, committed + 1) << "an acknowledged commit was lost";
      EXPECT_EQ(warning, "");
    } else {
      EXPECT_LT(present, committed + 1) << "the lost page took nothing";
      // The cut says what it dropped: bytes, and the commits whose records it still saw.
      EXPECT_NE(warning.find("past the end of its last sync"), std::string::npos) << warning;
      EXPECT_NE(warning.find(" committed transactions"), std::string::npos) << warning;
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
