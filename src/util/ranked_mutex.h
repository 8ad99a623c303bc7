// Mutexes that carry their lock rank (util/lock_rank.h) and are capabilities for clang's
// thread-safety analysis (util/thread_annotations.h). They meet the standard Lockable
// and SharedLockable requirements, so std::lock_guard, std::unique_lock,
// std::shared_lock and std::condition_variable_any work with them; the scoped locks
// below are the same, but the analysis sees what they hold.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "util/lock_rank.h"
#include "util/thread_annotations.h"

namespace zentoq {

// std::mutex or std::shared_mutex with its rank; the shared calls compile only for the
// latter.
template <typename Native>
class CAPABILITY("mutex") Ranked {
 public:
  explicit Ranked(LockRank rank) : rank_(rank) {}
  Ranked(const Ranked&) = delete;
  Ranked& operator=(const Ranked&) = delete;

  void lock() ACQUIRE() {
    if constexpr (kLockRankChecks) lock_rank::acquire(rank_);
    mu_.lock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    if constexpr (kLockRankChecks) lock_rank::release(rank_);
  }
  void lock_shared() ACQUIRE_SHARED() {
    if constexpr (kLockRankChecks) lock_rank::acquire(rank_);
    mu_.lock_shared();
  }
  void unlock_shared() RELEASE_SHARED() {
    mu_.unlock_shared();
    if constexpr (kLockRankChecks) lock_rank::release(rank_);
  }
  LockRank rank() const { return rank_; }
  // Tells the analysis that the calling thread holds this mutex (shared at least, for the
  // shared form), where it cannot see that itself: a lock taken by the caller of a
  // helper it reaches through another object. With rank checks on, fails (Panic) when
  // the thread holds no lock of this rank.
  void assert_held() const ASSERT_CAPABILITY(this) {
    if constexpr (kLockRankChecks) lock_rank::assert_held(rank_);
  }
  void assert_reader_held() const ASSERT_SHARED_CAPABILITY(this) {
    if constexpr (kLockRankChecks) lock_rank::assert_held(rank_);
  }

 private:
  Native mu_;
  const LockRank rank_;
};

using RankedMutex = Ranked<std::mutex>;
using RankedSharedMutex = Ranked<std::shared_mutex>;

// Holds `mu` exclusively for its lifetime; unlock() and lock() in between are allowed
// (for a wait, say).
template <typename M>
class SCOPED_CAPABILITY ScopedLock {
 public:
  explicit ScopedLock(M& mu) ACQUIRE(mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) { mu_.lock(); }
  ~ScopedLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    if (held_) mu_.unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    mu_.lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};

using MutexLock = ScopedLock<RankedMutex>;
using WriterLock = ScopedLock<RankedSharedMutex>;

// Holds `mu` shared for its lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(RankedSharedMutex& mu) ACQUIRE_SHARED(mu) NO_THREAD_SAFETY_ANALYSIS : mu_(mu) {
    mu_.lock_shared();
  }
  ~ReaderLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  RankedSharedMutex& mu_;
};

}  // namespace zentoq
