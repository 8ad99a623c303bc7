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
//
// Pacing: while a background checkpoint runs, commits go to the secondary region, and on a
// large graph the run takes far longer than commits take to fill it; left alone, commits
// would run free until the region is full and the next one would wait for the rest of the
// run at once. Instead a commit that leaves the region fuller than an even fill over the
// run's expected time allows waits until that time comes (or the run ends), holding no
// commit pass and no engine lock. As many commits get through per checkpoint, each
// waiting a little, none for the whole run. The expected time is the graph's size (image
// nodes and edges, delta nodes) times the last run's time per entry, or a first guess
// before any run has been timed. The pace corrects itself as the run goes: its progress
// notes spread the room left over the rest they project, and a commit that finds
// the run past its expected end (other work on the machine, before the first note) takes
// it to need as long again as it has taken so far and spreads half of the room left over
// that, keeping the other half for a run later still; so a late run does not let the
// region fill early and leave one commit waiting for the rest of it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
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
    ++ended_runs_;
    state_ = CheckpointState::Idle;
    pace_ = {};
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

  // ---- Pacing (see the top of this file) ----

  // The share of the secondary region's room left that an even pace fills by the run's
  // expected end: the rest is room for a commit larger than the others, and for a run a
  // little late.
  static constexpr double kPaceFill = 0.9;
  // The share of the room left spread over a run found past its expected end, which is
  // taken to need as long again as it has taken: a guess, not a measure, so half of the
  // room is kept for a run later still.
  static constexpr double kLateFill = 0.5;
  // The time per graph entry expected of a run before any has been timed.
  static constexpr double kFirstNsPerEntry = 250;
  // The expected time is the last run's times this: a run a little slower than the last
  // (other work on the machine) still ends before the region is full.
  static constexpr double kPaceMargin = 1.25;
  // A run over fewer entries is not learnt from: its fixed costs (syncs, the switch) would
  // make a large guess per entry for the graph it grows into.
  static constexpr uint64_t kLearnFromEntries = uint64_t{1} << 16;
  // How long a commit that leaves the secondary region at `fill` (0..1) waits at `now_ns`,
  // for a pace that spreads the region from `base_fill` to `top_fill` evenly over the
  // `expected_ns` from `started_ns`: until the even pace reaches `fill`, never past the
  // pace's end.
  static uint64_t pace_wait_ns(double fill, double base_fill, double top_fill, uint64_t now_ns, uint64_t started_ns,
                               uint64_t expected_ns) {
    if (expected_ns == 0 || !(fill > base_fill) || !(base_fill < top_fill)) return 0;
    const double part = std::min((fill - base_fill) / (top_fill - base_fill), 1.0);
    const double due = static_cast<double>(started_ns) + part * static_cast<double>(expected_ns);
    const double now = static_cast<double>(now_ns);
    return due > now ? static_cast<uint64_t>(due - now) : 0;
  }
  // A background run switched regions at `now_ns` over a graph of `entries`, leaving the
  // secondary region at `fill` (the records of transactions open then).
  void note_switched(uint64_t now_ns, uint64_t entries, double fill) {
    MutexLock lk(state_mu_);
    const double per_entry = ns_per_entry_ > 0 ? ns_per_entry_ * kPaceMargin : kFirstNsPerEntry;
    const uint64_t expected = expected_override_ns_ != 0
                                  ? expected_override_ns_
                                  : static_cast<uint64_t>(per_entry * static_cast<double>(entries));
    pace_ = {.entries = entries, .run_started_ns = now_ns};
    spread(now_ns, expected, fill, kPaceFill);
  }
  // Parts of a run's time, as measured on large graphs: the collection takes about a third
  // of it, the collection and the image build together about nine tenths.
  static constexpr double kCollectedShare = 0.35;
  static constexpr double kBuiltShare = 0.85;
  // The run is `share` of the way through at `now_ns`, with the secondary region at
  // `fill`: when that projects a later end than the pace's (a first guess too low, other
  // work on the machine), the room left is spread over the rest of the projected run from
  // here, so that no commit waits for the change at once.
  void note_progress(uint64_t now_ns, double share, double fill) {
    MutexLock lk(state_mu_);
    if (pace_.run_started_ns == 0 || now_ns <= pace_.run_started_ns) return;
    const double elapsed = static_cast<double>(now_ns - pace_.run_started_ns);
    const double rest = elapsed / share - elapsed;
    if (static_cast<double>(now_ns) + rest <= static_cast<double>(pace_.started_ns + pace_.expected_ns)) return;
    spread(now_ns, static_cast<uint64_t>(rest), fill, kPaceFill);
  }
  // Tests: the wait pace() would ask for.
  uint64_t TEST_pace_wait_ns(double fill, uint64_t now_ns) const {
    MutexLock lk(state_mu_);
    return pace_wait_ns(fill, pace_.base_fill, pace_.top_fill, now_ns, pace_.started_ns, pace_.expected_ns);
  }
  // Tests: every later run is expected to take `ns` (0: as measured).
  void TEST_expect_run_ns(uint64_t ns) {
    MutexLock lk(state_mu_);
    expected_override_ns_ = ns;
  }
  // Whether commits are being paced (a run has switched regions and not yet built).
  bool pacing() const {
    MutexLock lk(state_mu_);
    return pace_.started_ns != 0;
  }
  // The run has built and written its image: its time per entry is the next one's guess.
  // Pacing ends here, as the completion that follows is short.
  void note_built(uint64_t now_ns) {
    MutexLock lk(state_mu_);
    if (pace_.run_started_ns != 0 && pace_.entries >= kLearnFromEntries && now_ns > pace_.run_started_ns) {
      ns_per_entry_ = static_cast<double>(now_ns - pace_.run_started_ns) / static_cast<double>(pace_.entries);
    }
    pace_ = {};
    changed_.notify_all();
  }
  // Waits as pace_wait_ns says at `fill`, ending early when the run builds its image,
  // ends, or the engine closes. A commit that finds the pace's end passed spreads it anew
  // first (see the top of this file); it is on the new pace itself.
  void pace(double fill, uint64_t now_ns) {
    MutexLock lk(state_mu_);
    if (pace_.run_started_ns == 0 || state_ != CheckpointState::Running) return;
    if (now_ns >= pace_.started_ns + pace_.expected_ns && now_ns > pace_.run_started_ns) {
      spread(now_ns, now_ns - pace_.run_started_ns, fill, kLateFill);
    }
    const uint64_t started = pace_.started_ns;
    const uint64_t wait = pace_wait_ns(fill, pace_.base_fill, pace_.top_fill, now_ns, started, pace_.expected_ns);
    if (wait == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(wait);
    while (pace_.started_ns == started && state_ == CheckpointState::Running && !stopping_) {
      if (changed_.wait_until(lk, until) == std::cv_status::timeout) break;
    }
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

  // Background checkpoints ended so far, done or failed. A writer reads it before it
  // tries for room, so that one that ends between its try and its wait is not missed.
  uint64_t runs_ended() const {
    MutexLock lk(state_mu_);
    return ended_runs_;
  }
  // Waits while a checkpoint is on its way: requested of the thread or running on it,
  // or a background checkpoint Running or Completing on any thread. True at once when a
  // run has ended since runs_ended() was `seen` (the room it made may be there), and
  // when one was on its way and none of those that ended meanwhile failed: the writer
  // tries again. False at once when none is, and when the engine is closing.
  bool await_checkpoint(uint64_t seen) {
    MutexLock lk(state_mu_);
    if (ended_runs_ != seen && !stopping_) return true;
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

  // Paces the secondary region anew from `now_ns`, at `fill` (or what the pace started
  // from, when more): `share` of the room left is spread evenly over the next `rest_ns`.
  void spread(uint64_t now_ns, uint64_t rest_ns, double fill, double share) REQUIRES(state_mu_) {
    pace_.started_ns = now_ns;
    pace_.expected_ns = rest_ns;
    pace_.base_fill = std::max(pace_.base_fill, fill);
    pace_.top_fill = pace_.base_fill + share * (1 - pace_.base_fill);
  }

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

  // The running background checkpoint's pace; all zero when none is paced. The region is
  // to go from base_fill to top_fill evenly over the expected_ns from started_ns.
  struct Pace {
    uint64_t started_ns = 0;
    uint64_t entries = 0;
    uint64_t expected_ns = 0;
    double base_fill = 0;
    double top_fill = 0;
    uint64_t run_started_ns = 0;  // the switch; started_ns moves on when the pace is spread anew
  };

  struct RetryWait {
    bool waiting = false;
    double failed_fill = 0;
    uint64_t failed_ns = 0;
  };

  mutable RankedMutex state_mu_{LockRank::CheckpointState};
  CheckpointState state_ GUARDED_BY(state_mu_) = CheckpointState::Idle;
  RetryWait retry_ GUARDED_BY(state_mu_);
  Pace pace_ GUARDED_BY(state_mu_);
  // The last timed run's time per graph entry; 0 before any.
  double ns_per_entry_ GUARDED_BY(state_mu_) = 0;
  uint64_t expected_override_ns_ GUARDED_BY(state_mu_) = 0;
  std::atomic<size_t> warned_{0};
  // Over state_mu_: state changes, requests, ends of runs, the stop.
  std::condition_variable_any changed_;
  uint64_t failed_runs_ GUARDED_BY(state_mu_) = 0;
  uint64_t ended_runs_ GUARDED_BY(state_mu_) = 0;
  bool requested_ GUARDED_BY(state_mu_) = false;
  bool running_job_ GUARDED_BY(state_mu_) = false;
  bool stopping_ GUARDED_BY(state_mu_) = false;
  // Last, so first to go: joined before the fields it uses.
  std::optional<std::jthread> thread_ GUARDED_BY(state_mu_);
};

}  // namespace zentoq
