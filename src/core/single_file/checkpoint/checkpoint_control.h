// CheckpointControl: what keeps checkpoints (and vacuum, which runs like one) apart from
// each other and from commits, and what a background checkpoint reports of itself.
//
// Locks, in the engine's rank order (util/lock_rank.h):
//       commit gate  `gate` (commit_gate.h): begin() and commit() hold a pass around
//                    everything they lock; a checkpoint closes it after the run lock
//                    and before the commit lock
//    1. run lock     `run_mu`: held for the whole of a checkpoint of either kind, or a
//                    vacuum; guards the image writer's scratch
//   20. state lock   a leaf, around the background checkpoint's state alone
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/single_file/checkpoint/commit_gate.h"
#include "core/snapshot/writer.h"
#include "util/ranked_mutex.h"

namespace zentoq {

enum class CheckpointState : uint8_t { Idle = 0, Running = 1, Completing = 2 };

class CheckpointControl {
 public:
  CheckpointControl() = default;
  CheckpointControl(const CheckpointControl&) = delete;
  CheckpointControl& operator=(const CheckpointControl&) = delete;

  RankedMutex run_mu{LockRank::CheckpointRun};
  CommitGate gate;
  // The image writer's sort and index arrays, kept from one checkpoint to the next.
  SnapshotWriterScratch scratch GUARDED_BY(run_mu);

  CheckpointState state() const {
    MutexLock lk(state_mu_);
    return state_;
  }
  void set_state(CheckpointState s) {
    MutexLock lk(state_mu_);
    state_ = s;
  }
  // Idle -> Running; false, changing nothing, while one is Running or Completing.
  bool try_start() {
    MutexLock lk(state_mu_);
    if (state_ != CheckpointState::Idle) return false;
    state_ = CheckpointState::Running;
    return true;
  }

  // The automatic checkpoint's warnings: true when `cause` (a hash of the failure's
  // text, not 0) differs from the last one warned about, so the same failure repeated by
  // every later commit is warned about once; a successful checkpoint of either kind,
  // automatic or not, forgets it and ends the wait below.
  bool note_failure(size_t cause) { return warned_.exchange(cause, std::memory_order_relaxed) != cause; }
  void note_success() {
    warned_.store(0, std::memory_order_relaxed);
    MutexLock lk(state_mu_);
    retry_ = {};
  }

  // After an automatic checkpoint that failed, the next one waits: a failure that
  // repeats (a full disk, a file size limit, no memory) would otherwise cost a whole
  // checkpoint at every commit, growing with the graph. Commits meanwhile go on in the
  // WAL. It is tried again once the WAL has filled by another kRetryFillStep of its
  // region since the failure, or kRetryAfterNs later, or at once when the WAL holds less
  // than it did then (another checkpoint emptied it).
  static constexpr double kRetryFillStep = 1.0 / 16;
  static constexpr uint64_t kRetryAfterNs = uint64_t{60} * 1'000'000'000;

  // Whether an automatic checkpoint may run now, at WAL fill `fill` (0..1) and
  // monotonic time `now_ns`.
  bool auto_retry_due(double fill, uint64_t now_ns) const {
    MutexLock lk(state_mu_);
    return !retry_.waiting || fill < retry_.failed_fill || fill >= retry_.failed_fill + kRetryFillStep ||
           now_ns - retry_.failed_ns >= kRetryAfterNs;
  }
  // An automatic checkpoint failed at `fill`; returns the fill at which it is tried next.
  double note_auto_failure(double fill, uint64_t now_ns) {
    MutexLock lk(state_mu_);
    retry_ = {true, fill, now_ns};
    return fill + kRetryFillStep;
  }

 private:
  struct RetryWait {
    bool waiting = false;
    double failed_fill = 0;
    uint64_t failed_ns = 0;
  };

  mutable RankedMutex state_mu_{LockRank::CheckpointState};
  CheckpointState state_ GUARDED_BY(state_mu_) = CheckpointState::Idle;
  RetryWait retry_ GUARDED_BY(state_mu_);
  std::atomic<size_t> warned_{0};
};

}  // namespace zentoq
