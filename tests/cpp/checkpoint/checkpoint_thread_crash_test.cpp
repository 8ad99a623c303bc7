// Crashes while the engine's checkpoint thread checkpoints beside a steady stream of
// commits. A forked child commits keyed nodes one transaction at a time with automatic
// background checkpoints on a small WAL, and acknowledges each commit through a pipe;
// it ends at the k-th pass of one checkpoint crash point (on the checkpoint thread), or
// the parent kills it (SIGKILL) at a random moment. The parent reopens the file: it
// holds every acknowledged commit whole, and nothing but whole commits.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "fixture.h"

namespace zentoq {
namespace {
namespace thread_crash {

using namespace test;
namespace crash = checkpoint_crash_points;

constexpr int kCrashExit = 137;
constexpr int kMaxCommits = 600;

SingleFileOpenOptions thread_options(SyncMode sync) {
  SingleFileOpenOptions o = small_options();
  o.auto_checkpoint = true;
  o.background_checkpoint = true;
  o.checkpoint_threshold = 0.25;
  o.sync_mode = sync;
  return o;
}

PropertyValue value_of(int i) { return PropertyValue::of_string(std::string(400 + i % 7 * 100, 'a' + i % 26)); }

// Commits n<i> (property 1 = value_of(i), property 2 = i) until stopped.
[[noreturn]] void child(const std::string& path, std::string_view stop_point, int stop_pass, SyncMode sync,
                        int ack_fd) {
  if (!stop_point.empty()) {
    auto passes = std::make_shared<std::atomic<int>>(0);
    platform::FaultPlan plan;
    plan.exit_code = kCrashExit;
    plan.on_crash_point = [passes, stop_point, stop_pass](std::string_view name) {
      platform::FaultDecision d;
      if (name == stop_point && ++*passes == stop_pass) d.action = platform::FaultAction::Crash;
      return d;
    };
    platform::install_fault_plan(std::move(plan));
  }
  auto db = SingleFileDb::open(path, thread_options(sync));
  if (!db) ::_exit(2);
  for (int i = 0; i < kMaxCommits; ++i) {
    if (!(*db)->begin()) ::_exit(3);
    auto id = (*db)->create_node(fmt::format("n{}", i));
    if (!id || !(*db)->set_node_prop(*id, 1, value_of(i)) || !(*db)->set_node_prop(*id, 2, PropertyValue::of_int(i)))
      ::_exit(3);
    if (!(*db)->commit()) ::_exit(4);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) ::_exit(5);
  }
  // Left to the thread: the checkpoints it has in hand end with the close.
  if (!SingleFileDb::close(std::move(*db))) ::_exit(8);
  ::_exit(0);
}

struct Outcome {
  int exit_code = -1;
  bool killed = false;
  std::set<int> acked;
};

// Runs the child; `kill_after` (when not zero) SIGKILLs it after that long.
Outcome run_child(const std::string& path, std::string_view stop_point, int stop_pass, SyncMode sync,
                  std::chrono::microseconds kill_after) {
  Outcome out;
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  EXPECT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    child(path, stop_point, stop_pass, sync, fds[1]);
  }
  ::close(fds[1]);
  std::thread killer;
  if (kill_after.count() != 0) {
    killer = std::thread([pid, kill_after] {
      std::this_thread::sleep_for(kill_after);
      ::kill(pid, SIGKILL);
    });
  }
  int i = 0;
  while (::read(fds[0], &i, sizeof i) == sizeof i) out.acked.insert(i);
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (killer.joinable()) killer.join();
  if (WIFSIGNALED(status)) {
    out.killed = WTERMSIG(status) == SIGKILL;
  } else if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  }
  return out;
}

void verify(const std::string& path, const Outcome& o, SyncMode sync) {
  auto db = open_ok(path, thread_options(sync));
  ASSERT_TRUE(db) << "the file must open after any crash";
  const std::vector<uint64_t> ids = db->node_ids();
  std::set<int> present;
  for (uint64_t id : ids) {
    const auto props = sorted(db->get_node_props(id));
    ASSERT_EQ(props.size(), 2u) << "a commit is there in part: node " << id;
    const int64_t* n = props.at(2).as_int();
    ASSERT_NE(n, nullptr) << id;
    const int i = static_cast<int>(*n);
    EXPECT_EQ(props.at(1), value_of(i)) << i;
    EXPECT_EQ(db->get_node_by_key(fmt::format("n{}", i)), id) << i;
    EXPECT_TRUE(present.insert(i).second) << "n" << i << " twice";
  }
  for (int i : o.acked) EXPECT_TRUE(present.contains(i)) << "acknowledged commit lost: n" << i;
  // Commits run one after another: whatever is there is a prefix, one past the acks at most.
  const int bound = o.acked.empty() ? 0 : *o.acked.rbegin() + 1;
  for (int i : present) EXPECT_LE(i, bound) << "n" << i << " was never committed";
}

const std::string_view kThreadPoints[] = {
    crash::kAfterSwitchFlush,  crash::kAfterSwitchWrite, crash::kAfterSwitchSync,   crash::kAfterDeltaCopy,
    crash::kAfterImageBuild,   crash::kAfterImageWrite,  crash::kAfterRecordsFlush, crash::kAfterRecordsSync,
    crash::kAfterInterimWrite, crash::kAfterInterimSync, crash::kAfterMoveFlush,    crash::kAfterMoveSync,
    crash::kAfterHeaderWrite,  crash::kAfterHeaderSync,
};

class CheckpointThreadCrash : public ::testing::TestWithParam<std::string_view> {};

TEST_P(CheckpointThreadCrash, EveryAcknowledgedCommitSurvivesACrashOnTheCheckpointThread) {
  ScratchDir dir(true);
  int crashed = 0;
  for (const int pass : {1, 3}) {
    SCOPED_TRACE(pass);
    const std::string path = dir.file(fmt::format("p{}.zentoq", pass));
    const Outcome o = run_child(path, GetParam(), pass, SyncMode::Full, {});
    ASSERT_TRUE(o.exit_code == 0 || o.exit_code == kCrashExit) << "the child failed with code " << o.exit_code;
    crashed += o.exit_code == kCrashExit;
    verify(path, o, SyncMode::Full);
  }
  // The interim header and the move happen only when commits landed in the secondary
  // region meanwhile, which a steady stream makes likely, not certain.
  const bool always_passed = GetParam() != crash::kAfterInterimWrite && GetParam() != crash::kAfterInterimSync &&
                             GetParam() != crash::kAfterMoveFlush && GetParam() != crash::kAfterMoveSync;
  if (always_passed) {
    EXPECT_EQ(crashed, 2) << "the checkpoint thread never passed " << GetParam();
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CheckpointThreadCrash, ::testing::ValuesIn(kThreadPoints),
                         [](const auto& info) { return std::string(info.param.substr(info.param.find('.') + 1)); });

TEST(CheckpointThreadKill, EveryAcknowledgedCommitSurvivesAKillAtARandomMoment) {
  ScratchDir dir(true);
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> micros(2'000, 250'000);
  for (int round = 0; round < 16; ++round) {
    const SyncMode sync = round % 2 == 0 ? SyncMode::Full : SyncMode::Normal;
    const auto after = std::chrono::microseconds(micros(rng));
    SCOPED_TRACE(fmt::format("round {} after {} us", round, after.count()));
    const std::string path = dir.file(fmt::format("r{}.zentoq", round));
    const Outcome o = run_child(path, {}, 0, sync, after);
    ASSERT_TRUE(o.killed || o.exit_code == 0) << "the child failed with code " << o.exit_code;
    verify(path, o, sync);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace thread_crash
}  // namespace
}  // namespace zentoq
