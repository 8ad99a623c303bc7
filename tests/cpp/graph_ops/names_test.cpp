// Get-or-create of names: one id per name, and a new name is durable on its own (a
// killed process or a power cut after get-or-create returned does not lose it, with or
// without a transaction of the caller), so its id never goes to another name.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/fault.h"
#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

// What the caller's transaction is doing when the names are made. RolledBack opens a write
// transaction, makes the names and then rolls it back; the names must still be there afterwards,
// just as in the other three states.
enum class Caller { NoTransaction, OpenTransaction, RolledBack, ReadOnlyTransaction };

struct DurableCase {
  const char* name;
  SyncMode mode;
  bool group_commit;
  bool power_cut;  // else the process just ends
  Caller caller;
};

// Power is cut only in Full mode. The Normal rows just end the process, which leaves the operating
// system alive with whatever was already written to the file.
const DurableCase kDurable[] = {
    {"full_no_tx_power_cut", SyncMode::Full, false, true, Caller::NoTransaction},
    {"full_open_tx_power_cut", SyncMode::Full, false, true, Caller::OpenTransaction},
    {"full_rolled_back_power_cut", SyncMode::Full, false, true, Caller::RolledBack},
    {"full_read_only_tx_power_cut", SyncMode::Full, false, true, Caller::ReadOnlyTransaction},
    {"normal_no_tx_killed", SyncMode::Normal, false, false, Caller::NoTransaction},
    {"normal_open_tx_killed", SyncMode::Normal, false, false, Caller::OpenTransaction},
    {"group_commit_open_tx_killed", SyncMode::Normal, true, false, Caller::OpenTransaction},
};

class DurableNames : public ::testing::TestWithParam<DurableCase> {};

TEST_P(DurableNames, SurviveTheEndOfTheProcess) {
  const DurableCase& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file();
  SingleFileOpenOptions o = small_options();
  o.sync_mode = c.mode;
  o.group_commit_enabled = c.group_commit;
  // The file is created and closed before the fork, so the child opens an existing file and the
  // parent holds no open engine that the fork would copy.
  close_ok(open_ok(path, o));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The plan goes in before the open, so with a power cut planned the engine's writes are
    // tracked from its first one.
    platform::FaultPlan plan;
    plan.track_unsynced = c.power_cut;
    platform::install_fault_plan(std::move(plan));
    auto opened = SingleFileDb::open(path, o);
    // The child leaves through _exit with a code per failed step (2 to 5) rather than through test
    // assertions. _exit runs no destructors, so the database is never closed and nothing gets a
    // late chance to be written.
    if (!opened) _exit(2);
    SingleFileDb& db = **opened;
    if (c.caller != Caller::NoTransaction && !db.begin(c.caller == Caller::ReadOnlyTransaction)) _exit(3);
    auto e = db.get_or_create_etype("edge");
    auto l = db.get_or_create_label("label");
    auto p = db.get_or_create_propkey("key");
    // Edge types, labels and property keys are numbered separately, each from 1, so in a new file
    // all three first ids are 1.
    if (!e || !l || !p || *e != 1 || *l != 1 || *p != 1) _exit(4);
    if (c.caller == Caller::RolledBack && !db.rollback()) _exit(5);
    if (c.power_cut) platform::power_cut(0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WEXITSTATUS has a meaning only when the child exited by itself, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  // These plain lookups must come before the get-or-create calls below, which would make a lost
  // name again with id 1 and hide the loss.
  EXPECT_EQ(db->get_etype_name(1), "edge");
  EXPECT_EQ(db->get_label_name(1), "label");
  EXPECT_EQ(db->get_propkey_name(1), "key");
  auto again = db->get_or_create_etype("edge");
  // Id 2 shows that numbering went on after the recovered "edge".
  auto other = db->get_or_create_etype("other");
  ASSERT_TRUE(again && other);
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(*other, 2u);
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Cases, DurableNames, ::testing::ValuesIn(kDurable),
                         [](const auto& info) { return std::string(info.param.name); });

// A process stopped inside the commit of a new name's definition, at each step of the
// commit's durable path: the file opens, holds what was committed before, and holds the
// name with its id or not at all (it must, once the steps that make it durable in the
// mode are done), and the next name gets an id of its own.
struct DefinitionStop {
  const char* name;
  SyncMode mode;
  bool group_commit;
  std::string_view point;
  bool power_cut;  // else the process just ends there
  bool must_hold;  // the definition is durable at that point
};

namespace crash = commit_crash_points;

// What must hold depends on mode and kind of stop. In Full mode the name is owed only after the
// header sync. In Normal mode a killed process owes it once the header is written, because the
// system still has those bytes, but a power cut at the same point does not. With group commit it
// is owed just before publishing.
const DefinitionStop kDefinitionStops[] = {
    {"full_after_append_cut", SyncMode::Full, false, crash::kAfterWalAppend, true, false},
    {"full_after_flush_cut", SyncMode::Full, false, crash::kAfterWalFlush, true, false},
    {"full_after_wal_sync_cut", SyncMode::Full, false, crash::kAfterWalSync, true, false},
    {"full_after_header_write_cut", SyncMode::Full, false, crash::kAfterHeaderWrite, true, false},
    {"full_after_header_sync_cut", SyncMode::Full, false, crash::kAfterHeaderSync, true, true},
    {"normal_after_flush_killed", SyncMode::Normal, false, crash::kAfterWalFlush, false, false},
    {"normal_after_header_write_killed", SyncMode::Normal, false, crash::kAfterHeaderWrite, false, true},
    {"normal_after_header_write_cut", SyncMode::Normal, false, crash::kAfterHeaderWrite, true, false},
    {"group_after_append_killed", SyncMode::Normal, true, crash::kAfterWalAppend, false, false},
    {"group_before_publish_killed", SyncMode::Normal, true, crash::kGroupBeforePublish, false, true},
};

class DefinitionCrash : public ::testing::TestWithParam<DefinitionStop> {};

TEST_P(DefinitionCrash, StoppedInsideTheDefinitionsCommit) {
  const DefinitionStop& c = GetParam();
  ScratchDir dir;
  const std::string path = dir.file();
  SingleFileOpenOptions o = small_options();
  o.sync_mode = c.mode;
  o.group_commit_enabled = c.group_commit;
  o.group_commit_window_ms = 0;
  {
    // A node committed and cleanly closed beforehand gives the later reopen something that must
    // survive every stop.
    auto db = open_ok(path, o);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->begin().has_value());
    ASSERT_TRUE(db->create_node("before").has_value());
    ASSERT_TRUE(db->commit().has_value());
    close_ok(std::move(db));
  }
  // Differs from the child's own codes 2 and 3, so the parent can tell a stop at the chosen point
  // from a failed open or a commit that ran past it.
  constexpr int kStopped = 137;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened before the plan is installed, unlike in the test above, so that a crash point reached
    // while opening cannot end the child early.
    auto opened = SingleFileDb::open(path, o);
    if (!opened) _exit(2);
    platform::FaultPlan plan;
    plan.track_unsynced = c.power_cut;
    plan.exit_code = kStopped;
    plan.on_crash_point = [&c](std::string_view name) {
      platform::FaultDecision d;
      // Only the row's own point stops the child; at other points the default decision is
      // returned.
      if (name == c.point) d.action = c.power_cut ? platform::FaultAction::PowerCut : platform::FaultAction::Crash;
      return d;
    };
    platform::install_fault_plan(std::move(plan));
    (void)(*opened)->get_or_create_label("label");
    _exit(3);  // the commit never passed the point
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), kStopped) << "the definition's commit did not stop at " << c.point;

  // The id "other" must get: 1 when "label" was lost, since that id was never taken, and 2 when it
  // survived.
  uint32_t next = 1;
  {
    auto db = open_ok(path, o);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->get_node_by_key("before").has_value());
    // A lookup that creates nothing, so an empty result really means the definition was lost.
    const auto id = db->get_label_id("label");
    if (c.must_hold) {
      EXPECT_EQ(id, 1u) << "a durable definition was lost";
    }
    // Even where losing the name is allowed, a name that is found must be whole: the right id, and
    // the same name when looked up by that id.
    if (id) {
      EXPECT_EQ(*id, 1u);
      EXPECT_EQ(db->get_label_name(1), "label");
      next = 2;
    }
    auto other = db->get_or_create_label("other");
    ASSERT_TRUE(other.has_value()) << other.error().to_string();
    EXPECT_EQ(*other, next);
    close_ok(std::move(db));
  }
  // A second reopen checks that a name added on top of the recovered file is kept too, under the
  // id it was given.
  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_label_id("other"), next);
  EXPECT_EQ(db->get_label_name(next), "other");
  close_ok(std::move(db));
}

INSTANTIATE_TEST_SUITE_P(Points, DefinitionCrash, ::testing::ValuesIn(kDefinitionStops),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Names, OneIdPerNameAcrossThreads) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db);
  constexpr int kThreads = 8;
  constexpr int kNames = 40;
  // Sized before the threads start, and each thread appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<uint32_t>> seen(kThreads);
  {
    // The threads are joined when this block ends, so the results are complete before they are
    // read below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kNames; ++i) {
          // Each thread walks the same 40 names from a different start: thread 3 begins at n3 and
          // ends at n2. A failed call is recorded as 0.
          auto id = db->get_or_create_propkey("n" + std::to_string((i + t) % kNames));
          seen[t].push_back(id ? *id : 0);
        }
      });
    }
  }
  std::set<uint32_t> ids;
  for (int i = 0; i < kNames; ++i) {
    const uint32_t id = seen[0][i];
    ids.insert(id);
    // Undoes the rotation to find where thread t asked for name i. For n1 and thread 3 that is (1
    // - 3 + 40) % 40 = 38; adding kNames keeps the index from going negative.
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][(i - t + kNames) % kNames], id) << "name n" << i;
  }
  EXPECT_EQ(ids.size(), size_t{kNames});
  EXPECT_FALSE(ids.contains(0));
  const std::string path = dir.file();
  close_ok(std::move(db));
  db = open_ok(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(db->get_propkey_id("n" + std::to_string(i)), seen[0][i]);
  close_ok(std::move(db));
}

TEST(Names, NamesMadeDuringCheckpointsSurviveReopen) {
  ScratchDir dir;
  const std::string path = dir.file();
  SingleFileOpenOptions o = small_options();
  o.wal_size = 1024 * 1024;
  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  constexpr int kNames = 150;
  std::vector<uint32_t> ids(kNames);
  std::atomic<bool> done{false};
  {
    // Switches between background and ordinary checkpoints, starting with a background one, until
    // the names are made. Leaving the block joins the thread, so no checkpoint is running when the
    // database is closed.
    std::jthread checkpoints([&] {
      for (int i = 0; !done.load(); ++i) {
        auto st = i % 2 ? db->checkpoint() : db->background_checkpoint();
        EXPECT_TRUE(st.has_value()) << st.error().to_string();
      }
    });
    for (int i = 0; i < kNames; ++i) {
      auto id = db->get_or_create_etype("t" + std::to_string(i));
      ASSERT_TRUE(id.has_value()) << id.error().to_string();
      ids[i] = *id;
    }
    done = true;
  }
  close_ok(std::move(db));
  db = open_ok(path, o);
  ASSERT_TRUE(db);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(db->get_etype_name(ids[i]), "t" + std::to_string(i));
  // The 150 names took ids 1 to 150, so the next must be 151: none was skipped or lost across the
  // checkpoints.
  EXPECT_EQ(db->get_or_create_etype("new").value(), uint32_t{kNames} + 1);
  close_ok(std::move(db));
}

TEST(Names, AReadOnlyEngineNamesInMemoryAndWritesNothing) {
  ScratchDir dir;
  const std::string path = dir.file();
  close_ok(open_ok(path));
  // Taken after the file is created and closed, and compared again after the read-only engine
  // closes, so a write during opening or closing would show as well.
  const auto bytes = file_bytes(path);
  SingleFileOpenOptions o = small_options();
  o.read_only = true;
  auto db = open_ok(path, o);
  ASSERT_TRUE(db);
  auto id = db->get_or_create_etype("t");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(db->get_etype_id("t"), *id);
  close_ok(std::move(db));
  EXPECT_EQ(file_bytes(path), bytes);
}

TEST(Names, AFullWalFailsTheCreationAndDefinesNothing) {
  ScratchDir dir;
  auto db = open_ok(dir.file());
  ASSERT_TRUE(db);
  // Starts as a success so that the loop is entered; the first failed creation ends it. The long
  // names fill the log in fewer rounds.
  Result<uint32_t> id = uint32_t{0};
  for (int i = 0; i < 10'000 && id; ++i) id = db->get_or_create_etype(std::string(300, 'a') + std::to_string(i));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().to_string(), "WAL buffer full: checkpoint required before continuing writes");
  // Suffixes count from 0, so the number of defined types is also the suffix of the name that
  // failed: after five successes, 0 to 4, the failed one is 5.
  const uint64_t defined = db->etypes().size();
  EXPECT_FALSE(db->get_etype_id(std::string(300, 'a') + std::to_string(defined)).has_value());
  // A known name is still answered without the log.
  EXPECT_EQ(db->get_or_create_etype(std::string(300, 'a') + "0").value(), 1u);
  close_ok(std::move(db));
}

}  // namespace
}  // namespace zentoq::test
