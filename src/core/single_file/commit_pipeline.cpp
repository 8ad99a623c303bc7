/*
 * Numbers group commits and orders merges, each under its own mutex and condition variable. The
 * committer told to lead must end its flush, or the others keep waiting.
 */
#include "core/single_file/commit_pipeline.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zentoq {

uint64_t CommitPipeline::join_group() {
  MutexLock gl(group_mu_);
  // Stops at the maximum, since a wrap to 0 would count as already flushed.
  if (group_.sequence != std::numeric_limits<uint64_t>::max()) group_.sequence += 1;
  return group_.sequence;
}

Result<bool> CommitPipeline::await_group_flush(uint64_t n) {
  MutexLock gl(group_mu_);
  for (;;) {
    // Success is tested first: with flushed 3 and failed 5, commit 3 succeeds, 4 fails and 6 may
    // lead.
    if (group_.flushed >= n) return false;
    if (group_.failed >= n) {
      return fail(DbError::internal(group_.last_error.value_or("group commit flush failed")));
    }
    if (!group_.flushing) break;
    group_cv_.wait(gl);
  }
  group_.flushing = true;
  return true;
}

uint64_t CommitPipeline::group_flush_target() {
  MutexLock gl(group_mu_);
  return group_.sequence;
}

void CommitPipeline::end_group_flush(uint64_t target, const Status& st) {
  {
    MutexLock gl(group_mu_);
    group_.flushing = false;
    if (st) {
      group_.flushed = std::max(group_.flushed, target);
      group_.failed = 0;
      group_.last_error.reset();
    } else {
      group_.failed = target;
      group_.last_error = st.error().to_string();
    }
  }
  group_cv_.notify_all();
}

void CommitPipeline::wait_merge_turn(uint64_t seq) {
  // Merge 3 waits until applied_seq_ reaches 2.
  MutexLock al(apply_mu_);
  while (applied_seq_ + 1 < seq) apply_cv_.wait(al);
}

void CommitPipeline::end_merge_turn(uint64_t seq) {
  {
    MutexLock al(apply_mu_);
    applied_seq_ = std::max(applied_seq_, seq);
  }
  apply_cv_.notify_all();
}

}  // namespace zentoq
