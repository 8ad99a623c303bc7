// CommitPipeline: the commit path's state. The commit lock, which serialises the write
// phase of commits, with the Commit-record count and the commits the primary's log does
// not hold yet; then what a commit goes through once its Commit record is in the WAL: the
// group flush, which makes a run of commits durable with one write of the WAL pages and
// page 0, and the merges into the shared state, one at a time in Commit-record order.
//
// Locks, in the engine's rank order (util/lock_rank.h):
//    3. apply lock         taken with nothing held after it, only inside one call here,
//                          over the number of the last merge
//    5. commit lock        `commit_mu()`: held by its callers across their steps (a
//                          commit's write phase, a name's definition, a checkpoint's and
//                          vacuum's exclusion of commits, the primary's log appends), with
//                          the file, WAL and header locks taken inside it
//    9. group-commit lock  taken inside the file, WAL and header locks, only inside one
//                          call here, over the flush numbers
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class CommitPipeline {
 public:
  CommitPipeline() = default;
  CommitPipeline(const CommitPipeline&) = delete;
  CommitPipeline& operator=(const CommitPipeline&) = delete;

  // ---- Commit lock -------------------------------------------------------------------

  RankedMutex& commit_mu() RETURN_CAPABILITY(commit_mu_) { return commit_mu_; }
  // Counts a Commit record written: its number (from 1), which orders the merges into
  // the delta.
  uint64_t count_commit_record() REQUIRES(commit_mu_) { return ++commit_seq_; }
  // Committed transactions the primary's log does not hold yet, in commit order: their
  // append failed, or the file may not hold them yet. Each goes to the log before any
  // later one, and before a checkpoint folds it.
  struct UnloggedCommit {
    uint64_t tx_id = 0;
    std::vector<uint8_t> batch;
  };
  std::deque<UnloggedCommit>& unlogged() REQUIRES(commit_mu_) { return unlogged_; }

  // ---- Group commit ------------------------------------------------------------------
  // Committers are numbered from 1 in the order they join; a flush covers every number
  // joined before it read its target.

  // A commit whose WAL write is left to the group flush joins it, once its frames and
  // the in-memory header are updated (under the WAL and header locks): its number.
  uint64_t join_group();
  // Waits until commit `n` is in a finished flush (false) or until no flush is running
  // (true: the caller leads the next flush and ends it with end_group_flush). A flush
  // that failed after `n` joined fails it with that flush's error.
  Result<bool> await_group_flush(uint64_t n);
  // The leader's target: the last number joined. Read under the locks the flush holds,
  // so every commit with a number up to it has its frames in the pages written.
  uint64_t group_flush_target();
  // Publishes the leader's flush up to `target` and wakes the waiting commits.
  void end_group_flush(uint64_t target, const Status& st);

  // ---- Merge order -------------------------------------------------------------------
  // Merge `seq` (the number of its Commit record) starts once every smaller one ended.

  void wait_merge_turn(uint64_t seq);
  // Lets merge `seq` + 1 go; also called when the merge failed.
  void end_merge_turn(uint64_t seq);

 private:
  RankedMutex commit_mu_{LockRank::Commit};
  uint64_t commit_seq_ GUARDED_BY(commit_mu_) = 0;
  std::deque<UnloggedCommit> unlogged_ GUARDED_BY(commit_mu_);

  struct GroupState {
    uint64_t sequence = 0;
    uint64_t flushed = 0;
    uint64_t failed = 0;
    bool flushing = false;
    std::optional<std::string> last_error;
  };

  RankedMutex group_mu_{LockRank::Group};
  std::condition_variable_any group_cv_;
  GroupState group_ GUARDED_BY(group_mu_);

  RankedMutex apply_mu_{LockRank::Apply};
  std::condition_variable_any apply_cv_;
  uint64_t applied_seq_ GUARDED_BY(apply_mu_) = 0;
};

}  // namespace zentoq
