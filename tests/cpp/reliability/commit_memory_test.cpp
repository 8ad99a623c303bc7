// A commit that runs out of memory while it is validated (with MVCC) fails and leaves
// the transaction manager as a failed validation would: later transactions see every
// commit made after it and do not conflict with one another. One that runs out of memory
// while it merges, after its Commit record, ends the process: the next open has the
// transaction whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "engine_mvcc/mvcc_fixture.h"
#include "reliability/alloc_guard.h"

namespace zentoq::test {
namespace {

TEST(CommitOutOfMemory, ValidationLeavesLaterTransactionsTheirSnapshots) {
  ScratchDir dir;
  SingleFileOpenOptions o = mvcc_options();
  o.wal_size = 8 << 20;
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->begin().has_value());
  const uint64_t n = *db->create_node("n");
  expect_ok(db->set_node_prop(n, 1, PropertyValue::of_int(0)));
  EXPECT_EQ(commit_error(*db), "");

  // Enough written keys that recording them takes a large table.
  ASSERT_TRUE(db->begin().has_value());
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(db->create_node().has_value());
  {
    reliability::AllocationRefusal refusal(64 << 10, false);
    EXPECT_THROW((void)db->commit(), std::bad_alloc);
    EXPECT_GT(refusal.refused(), 0u);
  }
  EXPECT_FALSE(db->has_transaction());

  // One transaction after the other, each over the value the one before committed.
  for (int64_t v = 1; v <= 3; ++v) {
    ASSERT_TRUE(db->begin().has_value());
    auto props = db->get_node_props(n);
    ASSERT_TRUE(props.has_value());
    EXPECT_EQ(props->at(1), PropertyValue::of_int(v - 1));
    expect_ok(db->set_node_prop(n, 1, PropertyValue::of_int(v)));
    EXPECT_EQ(commit_error(*db), "") << v;
  }
}

TEST(CommitOutOfMemory, AMergeThatCannotFinishLeavesTheTransactionToTheWal) {
  ScratchDir dir;
  const SingleFileOpenOptions o = small_options(8 << 20);
  close_ok(open_ok(dir.file(), o));
  constexpr int kBefore = 10, kLoad = 20000;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto opened = SingleFileDb::open(dir.file(), o);
    if (!opened) ::_exit(2);
    SingleFileDb& db = **opened;
    if (!db.begin()) ::_exit(3);
    for (int i = 0; i < kBefore; ++i) (void)db.create_node();
    if (!db.commit()) ::_exit(3);
    // A delta that already holds nodes: the merge grows its tables.
    if (!db.begin()) ::_exit(3);
    for (int i = 0; i < kLoad; ++i) (void)db.create_node();
    try {
      reliability::AllocationRefusal refusal(64 << 10, false);
      (void)db.commit();
    } catch (const std::bad_alloc&) {
    }
    // Still running: what a checkpoint now makes of memory is what the file keeps.
    (void)db.checkpoint();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  auto db = open_ok(dir.file(), o);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->node_ids().size(), size_t{kBefore + kLoad});
}

}  // namespace
}  // namespace zentoq::test
