// Crashes inside checkpoints. A forked child runs a script of commits and checkpoints of
// both kinds (a transaction open across a background checkpoint, a failed build whose
// recovery moves committed records out of the secondary region, a background checkpoint
// that completes with committed records in the secondary region) and reports
// each acknowledged commit through a pipe. It is stopped at the k-th write, sync or
// crash point, for every k until the script runs to its end: by a crash (the file keeps
// every write), by a power cut (writes not yet synced are lost), or by a power cut that
// keeps page 0's unsynced writes and loses every other one (the disk wrote them in
// another order). The parent reopens the file: it opens, holds every acknowledged
// commit, and nothing else.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "fixture.h"

namespace zentoq {
namespace {

using namespace test;

constexpr int kCrashExit = 137;
constexpr uint64_t kImageArea = 17 * 4096;  // past the header and the 16 WAL pages

SingleFileOpenOptions crash_options() {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Full;
  return o;
}

// Node "c<i>" has property 1 = i and property 3 = pad(): images span several pages, so
// an image written over a current one would be caught half-written.
PropertyValue pad() { return PropertyValue::of_string(std::string(3000, 'p')); }

// Operations the child fails once on purpose (EIO), besides the stop.
struct ArmedFailures {
  bool header = false;  // the next write of page 0
  bool image = false;   // the next write past the WAL area
};

struct Script {
  SingleFileDb& db;
  int ack_fd;
  ArmedFailures& fail;

  void ack(const std::string& what) {
    char line[16] = {};
    std::memcpy(line, what.data(), std::min(what.size(), sizeof line - 1));
    if (::write(ack_fd, line, sizeof line) != sizeof line) ::_exit(5);
  }
  void must(bool good, int code) {
    if (!good) ::_exit(code);
  }
  void commit_node(int i) {
    must(db.begin().has_value(), 3);
    auto id = db.create_node(fmt::format("c{}", i));
    must(id && db.set_node_prop(*id, 1, PropertyValue::of_int(i)).has_value(), 3);
    must(db.set_node_prop(*id, 3, pad()).has_value(), 3);
    must(db.commit().has_value(), 4);
    ack(fmt::format("c{}", i));
  }
  // Node "t-<name>" in a transaction left open across a background checkpoint.
  void open_then_commit_around_checkpoint(const std::string& name) {
    must(db.begin().has_value(), 3);
    auto id = db.create_node("t-" + name);
    must(id && db.set_node_prop(*id, 1, PropertyValue::of_int(100)).has_value(), 3);
    must(db.background_checkpoint().has_value(), 6);
    must(db.set_node_prop(*id, 2, PropertyValue::of_int(200)).has_value(), 3);
    must(db.commit().has_value(), 4);
    ack("t-" + name);
  }

  void run() {
    commit_node(3);
    open_then_commit_around_checkpoint("a");
    commit_node(4);
    // A switch whose header write fails: the next commits land in the secondary region.
    fail.header = true;
    must(!db.background_checkpoint().has_value(), 7);
    commit_node(5);
    commit_node(6);
    // A build that fails: its recovery moves them behind the primary region's records.
    fail.image = true;
    must(!db.background_checkpoint().has_value(), 7);
    commit_node(7);
    // Again into the secondary region, and this time the checkpoint completes with them.
    fail.header = true;
    must(!db.background_checkpoint().has_value(), 7);
    commit_node(8);
    open_then_commit_around_checkpoint("b");
    commit_node(9);
    must(db.checkpoint().has_value(), 6);
    must(db.begin().has_value(), 3);
    must(db.delete_node(*db.get_node_by_key("c0")).has_value(), 3);
    must(db.commit().has_value(), 4);
    ack("-c0");
    must(db.background_checkpoint().has_value(), 6);
    commit_node(10);
  }
};

enum class Stop { Crash, PowerCut, PowerCutKeepingPage0 };

[[noreturn]] void child(const std::string& path, uint64_t stop_at, Stop stop, int ack_fd) {
  struct State {
    uint64_t steps = 0;
    ArmedFailures fail;
  };
  auto state = std::make_shared<State>();
  auto step = [state, stop_at, stop] {
    platform::FaultDecision d;
    if (++state->steps == stop_at)
      d.action = stop == Stop::Crash ? platform::FaultAction::Crash : platform::FaultAction::PowerCut;
    return d;
  };
  platform::FaultPlan plan;
  plan.track_unsynced = stop != Stop::Crash;
  if (stop == Stop::PowerCutKeepingPage0) {
    plan.keep_unsynced = [](std::string_view, uint64_t offset, uint64_t) { return offset == 0; };
  }
  plan.exit_code = kCrashExit;
  plan.on_io = [state, step](const platform::IoEvent& ev) {
    bool& armed = header_write(ev) ? state->fail.header : state->fail.image;
    if (armed && ev.op == platform::IoOp::Write && (ev.offset == 0 || ev.offset >= kImageArea)) {
      armed = false;
      return platform::FaultDecision{platform::FaultAction::Fail};
    }
    if (ev.op == platform::IoOp::Read) return platform::FaultDecision{};
    return step();
  };
  plan.on_crash_point = [step](std::string_view) { return step(); };
  platform::install_fault_plan(std::move(plan));

  auto db = SingleFileDb::open(path, crash_options());
  if (!db) ::_exit(2);
  Script{**db, ack_fd, state->fail}.run();
  if (!SingleFileDb::close(std::move(*db), -1.0)) ::_exit(8);  // one more checkpoint
  ::_exit(0);
}

std::vector<std::string> read_acks(int fd) {
  std::vector<std::string> acks;
  char line[16];
  while (::read(fd, line, sizeof line) == sizeof line) acks.emplace_back(line);
  return acks;
}

void verify(const std::string& path, const std::vector<std::string>& acks) {
  auto db = open_ok(path, crash_options());
  ASSERT_TRUE(db) << "the file must open after any crash";
  std::set<std::string> acked(acks.begin(), acks.end());
  std::set<std::string> known;
  for (int i = 0; i <= 10; ++i) known.insert(fmt::format("c{}", i));
  known.insert({"t-a", "t-b"});
  size_t present = 0;
  for (const std::string& key : known) {
    auto id = db->get_node_by_key(key);
    if (!id) {
      // c0 may be gone once the script reached its deletion (acknowledged or not).
      const bool may_be_deleted = key == "c0" && acked.contains("c9");
      EXPECT_TRUE(!acked.contains(key) || may_be_deleted) << "acknowledged commit lost: " << key;
      continue;
    }
    ++present;
    EXPECT_FALSE(key == "c0" && acked.contains("-c0")) << "a deleted node came back";
    const auto props = sorted(db->get_node_props(*id));
    if (key[0] == 't') {
      EXPECT_EQ(props,
                (std::map<uint32_t, PropertyValue>{{1, PropertyValue::of_int(100)}, {2, PropertyValue::of_int(200)}}))
          << key << " is there in part";
    } else {
      EXPECT_EQ(props,
                (std::map<uint32_t, PropertyValue>{{1, PropertyValue::of_int(std::stoi(key.substr(1)))}, {3, pad()}}))
          << key;
    }
  }
  EXPECT_EQ(db->node_ids().size(), present) << "only whole, known transactions";
}

// Sanitizer builds stop at every third write or sync; the main build at each one.
#if defined(ZENTOQ_SANITIZED)
constexpr uint64_t kStopStride = 3;
#else
constexpr uint64_t kStopStride = 1;
#endif

class CheckpointCrash : public ::testing::TestWithParam<Stop> {};

TEST_P(CheckpointCrash, EveryAcknowledgedCommitSurvivesAStopAtAnyWriteOrSync) {
  const Stop stop = GetParam();
  ScratchDir dir(true);
  const std::string base = dir.file("base.zentoq");
  {
    auto db = open_ok(base, crash_options());
    for (int i = 0; i < 3; ++i) {
      in_tx(*db, [&] {
        const uint64_t id = node(*db, fmt::format("c{}", i));
        ok(db->set_node_prop(id, 1, PropertyValue::of_int(i)));
        ok(db->set_node_prop(id, 3, pad()));
      });
    }
    ok(db->checkpoint());
    close_ok(std::move(db));
  }
  uint64_t stop_at = 1;
  for (; stop_at < 5000; stop_at += kStopStride) {
    SCOPED_TRACE(stop_at);
    const std::string path = dir.file();
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child(path, stop_at, stop, fds[1]);
    }
    ::close(fds[1]);
    const std::vector<std::string> acks = read_acks(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    ASSERT_TRUE(code == 0 || code == kCrashExit) << "the script failed with code " << code;
    std::vector<std::string> all_acks = acks;
    all_acks.insert(all_acks.begin(), {"c0", "c1", "c2"});
    verify(path, all_acks);
    if (::testing::Test::HasFailure()) break;
    if (code == 0) break;  // the script ran to its end: every stop point was tried
  }
  EXPECT_GT(stop_at, 50u) << "the script should pass many writes and syncs";
  RecordProperty("stop_points", static_cast<int>(stop_at));
}

std::string crash_stop_name(const ::testing::TestParamInfo<Stop>& info) {
  switch (info.param) {
    case Stop::Crash:
      return "crash";
    case Stop::PowerCut:
      return "power_cut";
    case Stop::PowerCutKeepingPage0:
      return "power_cut_keeping_page0";
  }
  return "unknown";
}

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointCrash,
                         ::testing::Values(Stop::Crash, Stop::PowerCut, Stop::PowerCutKeepingPage0), crash_stop_name);

}  // namespace
}  // namespace zentoq
