// CheckpointControl: what keeps checkpoints (and vacuum, which runs like one) apart from
// each other and from commits, and what a background checkpoint reports of itself.
//
// Locks, in the engine's rank order (util/lock_rank.h):
//       commit gate  `gate` (commit_gate.h): begin() and commit() hold a pass around
//                    everything they lock; a checkpoint closes it after the run lock
//                    and before the commit lock
//    1. run lock     `run_mu`: held for the whole of a checkpoint of either kind, or a
//                    vacuum; guards the image writer's scratch
//   20. state lock   a leaf, around the background checkpoint's state, the automatic
//                    checkpoint thread's requests, and the waits of writers for WAL room
//                    (a condition variable over it)
//
// The automatic background checkpoint runs on a thread of the engine's own, started by
// the first request: a commit that finds the WAL due only wakes it, and returns in the
// time its own work takes. A writer whose record does not fit the active WAL region
// while a checkpoint is on its way waits for that checkpoint to end (holding no commit
// pass and no engine lock: the completion closes the gate) and tries again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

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

  ~CheckpointControl() { stop_thread(); }

  CheckpointState state() const {
    MutexLock lk(state_mu_);
    return state_;
  }
  void set_state(CheckpointState s) {
    MutexLock lk(state_mu_);
    state_ = s;
  }
  // A background checkpoint ended (`ok`: it succeeded): Idle, and writers waiting for
  // WAL room learn of it.
  void end_run(bool ok) {
    MutexLock lk(state_mu_);
    state_ = CheckpointState::Idle;
    if (!ok) ++failed_runs_;
    changed_.notify_all();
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

  // ---- The automatic checkpoint's thread ----

  // Asks the thread to run `job` (the automatic checkpoint, which tests again whether it
  // is due); starts the thread on the first request. False only when no thread could
  // be started: the caller then runs the job itself. After stop_thread() a request does
  // nothing.
  bool request_run(const std::function<void()>& job) {
    MutexLock lk(state_mu_);
    if (stopping_) return true;
    if (!thread_) {
      // No thread (or no memory to start one) is no reason to fail the commit that asks.
      try {
        thread_.emplace([this, job] { thread_main(job); });
      } catch (...) {
        return false;
      }
    }
    requested_ = true;
    changed_.notify_all();
    return true;
  }

  // Ends the thread: a checkpoint it is running finishes (or fails) first; a request
  // not yet taken up is dropped. Writers waiting for room stop waiting. Idempotent.
  void stop_thread() {
    std::optional<std::jthread> ending;
    {
      MutexLock lk(state_mu_);
      stopping_ = true;
      changed_.notify_all();
      ending.swap(thread_);
    }
    // Joined when `ending` goes, with no lock held.
  }

  // Waits while a checkpoint is on its way: requested of the thread or running on it,
  // or a background checkpoint Running or Completing on any thread. True when one was
  // and none of those that ended meanwhile failed: the writer tries again. False at
  // once when none is, and when the engine is closing.
  bool await_checkpoint() {
    MutexLock lk(state_mu_);
    const uint64_t failed = failed_runs_;
    if (!on_its_way() || stopping_) return false;
    while (on_its_way() && !stopping_) changed_.wait(lk);
    return failed_runs_ == failed && !stopping_;
  }

  // Whether the thread has a request or a run in hand (tests wait for it to be done).
  bool thread_busy() const {
    MutexLock lk(state_mu_);
    return requested_ || running_job_;
  }
  // Waits until the thread has neither (tests).
  void await_thread_idle() {
    MutexLock lk(state_mu_);
    while ((requested_ || running_job_) && !stopping_) changed_.wait(lk);
  }

 private:
  bool on_its_way() const REQUIRES(state_mu_) { return requested_ || running_job_ || state_ != CheckpointState::Idle; }

  void thread_main(const std::function<void()>& job) {
    MutexLock lk(state_mu_);
    for (;;) {
      while (!requested_ && !stopping_) changed_.wait(lk);
      if (stopping_) break;
      requested_ = false;
      running_job_ = true;
      lk.unlock();
      // The job reports its own failures (a warning); nothing may end the thread early.
      try {
        job();
      } catch (...) {
      }
      lk.lock();
      running_job_ = false;
      changed_.notify_all();
    }
    requested_ = false;
    changed_.notify_all();
  }

  struct RetryWait {
    bool waiting = false;
    double failed_fill = 0;
    uint64_t failed_ns = 0;
  };

  mutable RankedMutex state_mu_{LockRank::CheckpointState};
  CheckpointState state_ GUARDED_BY(state_mu_) = CheckpointState::Idle;
  RetryWait retry_ GUARDED_BY(state_mu_);
  std::atomic<size_t> warned_{0};
  // Over state_mu_: state changes, requests, ends of runs, the stop.
  std::condition_variable_any changed_;
  uint64_t failed_runs_ GUARDED_BY(state_mu_) = 0;
  bool requested_ GUARDED_BY(state_mu_) = false;
  bool running_job_ GUARDED_BY(state_mu_) = false;
  bool stopping_ GUARDED_BY(state_mu_) = false;
  // Last, so first to go: joined before the fields it uses.
  std::optional<std::jthread> thread_ GUARDED_BY(state_mu_);
};

}  // namespace zentoq
