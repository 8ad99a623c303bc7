// A primary engine killed (or its power cut) at named points of the commit, the append,
// the open-time repair and the catch-up at open, in every sync mode; and failed writes,
// syncs and renames of the sidecar's files. Afterwards the reopened primary's log holds
// every transaction of its file exactly once, in commit order, with contiguous indexes
// and the frame of every acknowledged token. Checked with this test's own log reader.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "log_reader.h"
#include "platform/fault.h"
#include "replication/paths.h"
#include "support/engine_fixture.h"

using namespace zentoq;
using namespace zentoq::test;
using zentoq::test::ScratchDir;

namespace {

SingleFileOpenOptions options(SyncMode mode, ReplicationRole role = ReplicationRole::Primary) {
  SingleFileOpenOptions o = test::small_options(256 * 1024);
  o.sync_mode = mode;
  o.replication_role = role;
  o.replication_segment_max_bytes = 400;  // a roll (and a segment write) every few commits
  return o;
}

// One step of a scenario: a process that opens the primary with a crash planned at the
// `hit`-th passage of `point`, commits `commits` transactions, and ends without closing.
struct Phase {
  const char* point;
  int hit;
  int commits;
  platform::FaultAction action = platform::FaultAction::Crash;
};

struct Ack {
  uint64_t epoch, index;
  char key[24];
};

// Runs one phase in a forked child; returns its exit code and collects its acks.
int run_phase(const std::string& path, SyncMode mode, const Phase& ph, int phase_no, std::vector<Ack>& acks) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int seen = 0;
    platform::FaultPlan plan;
    plan.track_unsynced = ph.action == platform::FaultAction::PowerCut;
    plan.on_crash_point = [&](std::string_view name) {
      platform::FaultDecision d;
      if (name == ph.point && ++seen == ph.hit) d.action = ph.action;
      return d;
    };
    platform::install_fault_plan(std::move(plan));
    auto db = SingleFileDb::open(path, options(mode));
    if (!db) ::_exit(2);
    for (int i = 0; i < ph.commits; ++i) {
      Ack a{};
      fmt::format_to_n(a.key, sizeof a.key - 1, "p{}_{}", phase_no, i);
      if (!(*db)->begin() || !(*db)->create_node(std::string(a.key))) ::_exit(3);
      auto t = (*db)->commit();
      if (!t || !*t) continue;  // an error: not acknowledged
      a.epoch = (*t)->epoch;
      a.index = (*t)->log_index;
      if (::write(fds[1], &a, sizeof a) != sizeof a) ::_exit(4);
    }
    ::_exit(5);  // dropped without close, as a kill would
  }
  ::close(fds[1]);
  Ack a;
  struct pollfd pfd = {fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 20000) == 1 && ::read(fds[0], &a, sizeof a) == sizeof a) acks.push_back(a);
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The keys of the file's nodes in id order (each transaction made one node), read with
// replication disabled.
std::vector<std::string> file_keys(const std::string& path, SyncMode mode) {
  auto db = SingleFileDb::open(path, options(mode, ReplicationRole::Disabled));
  EXPECT_TRUE(db) << db.error().to_string();
  std::vector<std::string> out;
  if (!db) return out;
  for (uint64_t id : (*db)->list_nodes()) out.push_back((*db)->get_node_key(id).value_or("?"));
  EXPECT_TRUE(SingleFileDb::close(std::move(*db)));
  return out;
}

// Reopens the primary (its repair and catch-up run), closes it, and checks the log
// against the file.
void check_log(const std::string& path, SyncMode mode, const std::vector<Ack>& acks) {
  {
    auto db = SingleFileDb::open(path, options(mode));
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(SingleFileDb::close(std::move(*db)));
  }
  const auto log = read_log(replication::default_sidecar_path(path));
  std::vector<std::string> logged;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].index, i + 1) << "indexes are contiguous";
    EXPECT_TRUE(log[i].records_ok);
    EXPECT_TRUE(log[i].flags == 1 || log[i].crc_ok);
    EXPECT_EQ(log[i].keys.size(), 1u);
    logged.push_back(log[i].keys.empty() ? "" : log[i].keys[0]);
  }
  EXPECT_EQ(logged, file_keys(path, mode)) << "the log holds exactly the file's transactions, in order";
  // The off mode promises nothing for a killed process: what the file lost, the log
  // lacks too (checked above).
  if (mode == SyncMode::Off) return;
  for (const Ack& a : acks) {
    ASSERT_GE(a.index, 1u);
    ASSERT_LE(a.index, log.size()) << a.key;
    EXPECT_EQ(logged[a.index - 1], a.key);
  }
}

struct Scenario {
  SyncMode mode;
  std::vector<Phase> phases;
};

std::string name_of(const Scenario& s) {
  std::string n = std::to_string(static_cast<int>(s.mode));
  for (const Phase& p : s.phases) n += std::string(" ") + p.point + "#" + std::to_string(p.hit);
  return n;
}

}  // namespace

TEST(PrimaryEngineCrash, KilledAtNamedPointsInEverySyncMode) {
  const char* commit_points[] = {
      "commit.after_wal_append",
      "commit.after_wal_flush",
      "commit.after_header_write",
      "commit.after_header_sync",
      "replication.append.after_segment_write",
      "replication.append.after_segment_sync",
      "replication.append.before_manifest_store",
      "replication.atomic_write.before_rename",
  };
  std::vector<Scenario> scenarios;
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal, SyncMode::Off}) {
    for (const char* p : commit_points) {
      for (int hit : {1, 3}) {
        scenarios.push_back({mode, {{p, hit, 8}}});
        // A second process meets what the first left: the repair and the catch-up run,
        // then it is killed in turn.
        scenarios.push_back({mode, {{p, hit, 8}, {"replication.catch_up.before_append", 1, 3}}});
        scenarios.push_back({mode, {{p, hit, 8}, {"replication.append.after_segment_write", 1, 3}}});
      }
    }
    scenarios.push_back({mode, {{"never", 1, 8}}});
    scenarios.push_back({mode, {{"commit.after_header_sync", 2, 8}, {"replication.open.before_tail_cut", 1, 3}}});
  }
  // The full mode keeps its promise across a power cut too.
  for (const char* p : commit_points) {
    scenarios.push_back({SyncMode::Full, {{p, 2, 6, platform::FaultAction::PowerCut}}});
  }
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(name_of(s));
    ScratchDir dir(true);
    std::vector<Ack> acks;
    for (size_t i = 0; i < s.phases.size(); ++i) {
      const int code = run_phase(dir.file(), s.mode, s.phases[i], int(i), acks);
      ASSERT_TRUE(code == 137 || code == 5) << code;
    }
    check_log(dir.file(), s.mode, acks);
    if (HasFatalFailure()) return;
  }
}

// Writes, syncs and renames of the sidecar's files fail (EIO, ENOSPC, a short write) at
// each passage in turn while commits go on; the failed commits report it, and once the
// faults stop the log catches up.
TEST(PrimaryEngineCrash, FailedSidecarIoLosesNoTransaction) {
  struct Fault {
    platform::FaultAction action;
    int err;
  };
  const Fault faults[] = {{platform::FaultAction::Fail, EIO},
                          {platform::FaultAction::Fail, ENOSPC},
                          {platform::FaultAction::ShortWrite, ENOSPC}};
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    for (const Fault& f : faults) {
      for (int nth = 1; nth <= 40; ++nth) {
        SCOPED_TRACE(fmt::format("mode {} action {} errno {} at {}", int(mode), int(f.action), f.err, nth));
        ScratchDir dir(true);
        const std::string path = dir.file();
        const std::string side = replication::default_sidecar_path(path);
        std::vector<Ack> acks;
        {
          auto db = SingleFileDb::open(path, options(mode));
          ASSERT_TRUE(db) << db.error().to_string();
          int seen = 0;
          platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
            platform::FaultDecision d;
            // The sidecar's files, and the database file's own writes and syncs.
            const bool ours = std::string_view(ev.path).starts_with(side) || ev.path == path;
            if (ours && ev.op != platform::IoOp::Read && ++seen == nth) {
              d.action = ev.op == platform::IoOp::Write ? f.action : platform::FaultAction::Fail;
              d.error_number = f.err;
              d.short_bytes = ev.length / 2;
            }
            return d;
          });
          for (int i = 0; i < 10; ++i) {
            Ack a{};
            fmt::format_to_n(a.key, sizeof a.key - 1, "k{}", i);
            ASSERT_TRUE((*db)->begin());
            ASSERT_TRUE((*db)->create_node(std::string(a.key)));
            auto t = (*db)->commit();
            if (!t) continue;
            ASSERT_TRUE(*t);
            a.epoch = (*t)->epoch;
            a.index = (*t)->log_index;
            acks.push_back(a);
          }
          platform::clear_fault_plan();
          (void)SingleFileDb::close(std::move(*db));
        }
        check_log(path, mode, acks);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// A transaction logged only in memory (its frame's write failed) is not folded by a
// checkpoint: the explicit one fails with the write's error, the automatic one is
// skipped with its warning, and after the process ends (its frames still unwritable)
// the reopened primary finds the transaction in the WAL and logs it.
TEST(PrimaryEngineCrash, CheckpointNeverFoldsATransactionTheLogLacks) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(int(mode));
    ScratchDir dir(true);
    const std::string path = dir.file();
    const std::string side = replication::default_sidecar_path(path);
    SingleFileOpenOptions o = options(mode);
    o.auto_checkpoint = true;
    o.checkpoint_threshold = 0.0;
    {
      auto db = SingleFileDb::open(path, o);
      ASSERT_TRUE(db) << db.error().to_string();
      platform::ScopedFaultPlan plan([&](const platform::IoEvent& ev) {
        platform::FaultDecision d;
        if (std::string_view(ev.path).starts_with(side) && ev.op != platform::IoOp::Read) {
          d.action = platform::FaultAction::Fail;
          d.error_number = ENOSPC;
        }
        return d;
      });
      testing::internal::CaptureStderr();
      for (const char* key : {"a", "b"}) {
        ASSERT_TRUE((*db)->begin());
        ASSERT_TRUE((*db)->create_node(std::string(key)));
        auto t = (*db)->commit();  // the automatic checkpoint runs after each
        if (mode == SyncMode::Full) {
          EXPECT_FALSE(t);
        }
      }
      // (A failed commit starts no automatic checkpoint: in the full mode each fails.)
      const std::string warnings = testing::internal::GetCapturedStderr();
      if (mode == SyncMode::Normal) {
        EXPECT_NE(warnings.find("Warning: Auto-checkpoint failed: "), std::string::npos) << warnings;
      }
      EXPECT_FALSE((*db)->checkpoint());
      EXPECT_FALSE((*db)->background_checkpoint());
      EXPECT_GT((*db)->stats().wal_bytes, 0u);
      db->reset();  // the process ends; the frames never reached the file
    }
    check_log(path, mode, {});
  }
}

// A file left by an interrupted background checkpoint holds, in its secondary region, a
// committed transaction the log lacks (the process died before appending it). The open
// folds both regions into a new image and catches the log up; killed between the two,
// the next open must still find that transaction and log it.
TEST(PrimaryEngineCrash, AFoldAtOpenNeverFoldsATransactionTheLogLacks) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(int(mode));
    ScratchDir dir(true);
    const std::string path = dir.file();
    {
      auto db = SingleFileDb::open(path, options(mode));
      ASSERT_TRUE(db) << db.error().to_string();
      ASSERT_TRUE((*db)->begin());
      ASSERT_TRUE((*db)->create_node(std::string("logged")));
      ASSERT_TRUE((*db)->commit());
      ASSERT_TRUE(SingleFileDb::close(std::move(*db)));
    }
    test::commit_in_secondary_region(path, 100, 2, "unlogged");
    std::vector<Ack> acks;
    const int code = run_phase(path, mode, {"replication.catch_up.before_append", 1, 0}, 0, acks);
    ASSERT_TRUE(code == 137 || code == 5) << code;
    check_log(path, mode, acks);
  }
}
