// Crash recovery: a child process commits a chain of transactions and reports each
// acknowledged commit through a pipe; it is killed (SIGKILL) at a random moment, or
// loses power at a random I/O operation or commit step (unsynced writes dropped). After
// reopening, every acknowledged commit is there and no transaction is there in part.
//
// Transaction i creates node "n<i>" with property 1 = i and, for i > 0, the edge from
// node "n<i-1>" to it; commits are sequential, so the surviving ones form a prefix.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>

#include "support/engine_fixture.h"

namespace zentoq {
namespace {

using test::ScratchDir;

struct CrashCase {
  const char* name;
  SyncMode mode;
  bool group;
  bool power_cut;  // else SIGKILL
};

SingleFileOpenOptions crash_options(const CrashCase& c) {
  SingleFileOpenOptions o = test::small_options(256 * 1024);
  o.sync_mode = c.mode;
  o.group_commit_enabled = c.group;
  o.group_commit_window_ms = 0;
  return o;
}

[[noreturn]] void child_main(const std::string& path, const CrashCase& c, int ack_fd, uint32_t cut_at) {
  if (c.power_cut) {
    auto steps = std::make_shared<uint32_t>(0);
    auto decide = [steps, cut_at] {
      platform::FaultDecision d;
      if (++*steps == cut_at) d.action = platform::FaultAction::PowerCut;
      return d;
    };
    platform::FaultPlan plan;
    plan.track_unsynced = true;
    plan.on_io = [decide](const platform::IoEvent& ev) {
      return ev.op == platform::IoOp::Read ? platform::FaultDecision{} : decide();
    };
    plan.on_crash_point = [decide](std::string_view) { return decide(); };
    platform::install_fault_plan(std::move(plan));
  }
  auto opened = SingleFileDb::open(path, crash_options(c));
  if (!opened) ::_exit(2);
  SingleFileDb& db = **opened;
  uint64_t prev = 0;
  for (uint64_t i = 0;; ++i) {
    if (!db.begin()) ::_exit(3);
    auto id = db.create_node(fmt::format("n{}", i));
    if (!id) ::_exit(0);  // the WAL is full: nothing more to do
    if (!db.set_node_prop(*id, 1, PropertyValue::of_int(static_cast<int64_t>(i)))) ::_exit(0);
    if (i > 0 && !db.add_edge(prev, 1, *id)) ::_exit(0);
    if (!db.commit()) ::_exit(4);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) ::_exit(5);
    prev = *id;
  }
}

// Reads acknowledgements until `stop_after` arrived (0 = until the child ends).
std::vector<uint64_t> read_acks(int fd, size_t stop_after) {
  std::vector<uint64_t> acks;
  uint64_t v;
  while ((stop_after == 0 || acks.size() < stop_after) && ::read(fd, &v, sizeof v) == sizeof v) acks.push_back(v);
  return acks;
}

void verify(const std::string& path, const CrashCase& c, const std::vector<uint64_t>& acks) {
  auto db = test::open_ok(path, crash_options(c));
  ASSERT_TRUE(db);
  const auto ids = db->node_ids();
  uint64_t present = 0;
  std::optional<uint64_t> prev;
  for (;; ++present) {
    auto id = db->get_node_by_key(fmt::format("n{}", present));
    if (!id) break;
    auto props = db->get_node_props(*id);
    ASSERT_TRUE(props.has_value()) << present;
    EXPECT_EQ(*props, (PropertyValueMap{{1, PropertyValue::of_int(static_cast<int64_t>(present))}})) << present;
    if (prev) {
      EXPECT_TRUE(db->edge_exists(*prev, 1, *id)) << present;
    }
    prev = id;
  }
  EXPECT_EQ(ids.size(), present) << "every node belongs to the prefix of whole transactions";
  EXPECT_EQ(db->list_edges().size(), present == 0 ? 0 : present - 1);
  if (!acks.empty()) {
    EXPECT_GT(present, acks.back()) << "an acknowledged commit is missing";
  }
}

class CrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, AcknowledgedCommitsSurvive) {
  const CrashCase& c = GetParam();
  std::mt19937 rng(20240611u + static_cast<uint32_t>(c.mode) * 7 + c.group * 3 + c.power_cut);
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ScratchDir dir;
    test::close_ok(test::open_ok(dir.file(), crash_options(c)));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint32_t cut_at = std::uniform_int_distribution<uint32_t>(1, 400)(rng);
    const size_t kill_after = std::uniform_int_distribution<size_t>(1, 40)(rng);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(dir.file(), c, fds[1], cut_at);
    }
    ::close(fds[1]);
    std::vector<uint64_t> acks = read_acks(fds[0], c.power_cut ? 0 : kill_after);
    if (!c.power_cut) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Acknowledgements written before the kill landed are acknowledged commits too.
    for (uint64_t v : read_acks(fds[0], 0)) acks.push_back(v);
    ::close(fds[0]);
    if (c.power_cut) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_NE(WEXITSTATUS(status), 2);
    }
    verify(dir.file(), c, acks);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashTest,
                         ::testing::Values(CrashCase{"full_kill", SyncMode::Full, false, false},
                                           CrashCase{"normal_kill", SyncMode::Normal, false, false},
                                           CrashCase{"normal_group_kill", SyncMode::Normal, true, false},
                                           CrashCase{"full_power_cut", SyncMode::Full, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zentoq
