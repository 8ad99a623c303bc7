// CommitPipeline: what a commit goes through once its Commit record is in the WAL: the
// group flush, which makes a run of commits durable with one write of the WAL pages and
// page 0, and the merges into the shared state, one at a time in Commit-record order.
//
// Two locks, each held only inside one call here and around no other lock: the
// group-commit lock (rank 9 of util/lock_rank.h: taken inside the file, WAL and header
// locks) over the flush numbers, and the apply lock (rank 3: taken with nothing held
// after it) over the number of the last merge.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class CommitPipeline {
 public:
  CommitPipeline() = default;
  CommitPipeline(const CommitPipeline&) = delete;
  CommitPipeline& operator=(const CommitPipeline&) = delete;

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
