// A primary's commit that runs out of memory anywhere, also while its frame is logged
// after its Commit record: the transaction is merged or not at all, the next commit
// goes through, and the log holds every committed transaction once, whole, in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "reliability/alloc_guard.h"
#include "replication/paths.h"
#include "replication_engine/log_reader.h"
#include "support/engine_fixture.h"

namespace zentoq::test {
namespace {

SingleFileOpenOptions primary_log_options() {
  SingleFileOpenOptions o = small_options(256 * 1024);
  o.replication_role = ReplicationRole::Primary;
  return o;
}

// In a child process (a commit that leaves its merge undone hangs the next one): "a"
// committed, "b" committed with the `nth` allocation refused, then "c". Exits 10 when
// the refusal came, 0 when the commit needed fewer allocations.
[[noreturn]] void commit_with_refusal(const std::string& path, size_t nth) {
  ::alarm(20);
  auto opened = SingleFileDb::open(path, primary_log_options());
  if (!opened) ::_exit(2);
  SingleFileDb& db = **opened;
  auto commit_key = [&](const char* key) { return db.begin() && db.create_node(key) && db.commit(); };
  if (!commit_key("a")) ::_exit(3);
  if (!db.begin() || !db.create_node("b")) ::_exit(3);
  bool refused = false;
  {
    reliability::AllocationCountdown countdown(nth);
    try {
      (void)db.commit();
    } catch (const std::bad_alloc&) {
    }
    refused = countdown.refused();
  }
  if (db.has_transaction() && !db.rollback()) ::_exit(4);
  if (!commit_key("c")) ::_exit(5);
  if (!SingleFileDb::close(std::move(*opened))) ::_exit(6);
  ::_exit(refused ? 10 : 0);
}

TEST(PrimaryLogOutOfMemory, ACommitRefusedAnywhereIsLoggedOnceWhole) {
  for (size_t nth = 1;; ++nth) {
    ScratchDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) commit_with_refusal(dir.file(), nth);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A merge that cannot finish ends the process by design; the next open has the
    // transaction whole.
    const bool merge_refused = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
    if (!merge_refused) {
      ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10))
          << "allocation " << nth << ": status " << status;
    }

    // Reopened, the primary logs what the log lacks; then each committed key is in
    // exactly one frame, in commit order.
    auto db = open_ok(dir.file(), primary_log_options());
    ASSERT_TRUE(db);
    std::vector<std::string> committed;
    for (const char* key : {"a", "b", "c"}) {
      if (db->get_node_by_key(key)) committed.push_back(key);
    }
    close_ok(std::move(db));
    std::vector<std::string> logged;
    uint64_t index = 0;
    for (const LoggedTx& t : read_log(replication::default_sidecar_path(dir.file()))) {
      EXPECT_TRUE(t.records_ok) << "allocation " << nth;
      EXPECT_EQ(t.index, ++index) << "allocation " << nth;
      EXPECT_EQ(t.keys.size(), 1u) << "allocation " << nth << ", frame " << t.index;
      logged.insert(logged.end(), t.keys.begin(), t.keys.end());
    }
    EXPECT_EQ(logged, committed) << "allocation " << nth;
    if (::testing::Test::HasFailure() || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) break;
  }
}

}  // namespace
}  // namespace zentoq::test
