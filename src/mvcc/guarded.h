// A value behind its own mutex, reachable only through a lock guard, with the lock
// order checked on every acquisition, in every build.
//
// Lock order of the MVCC state (a thread holding several takes them in this order; the
// ranks are part of the engine's one numbering, util/lock_rank.h):
//   LockRank::MvccTxManager   transaction manager   (TxManager)
//   LockRank::MvccChains      version chains        (VersionChainStore)
//   LockRank::MvccCollector   collector state       (MvccGc)
// The collector pass takes all three in this order. Commit takes the transaction manager
// and the version chains at different steps, never both at once; readers take the
// version chains alone, or the transaction manager first. Taking a lock whose rank is not
// above every MVCC lock the thread already holds is a programming error: it throws Panic
// instead of risking a deadlock with the collector (in particular, the transaction
// manager is never taken while the version chains are held). Re-locking a held lock is
// caught the same way.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "util/lock_rank.h"

namespace zentoq::mvcc {

template <typename T>
class Guarded;

// Exclusive access to a Guarded value for as long as this object lives.
template <typename T>
class Locked {
 public:
  Locked(Locked&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)) {}
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  ~Locked() {
    if (owner_ != nullptr) {
      lock_.unlock();
      zentoq::lock_rank::release(T::kLockRank);
    }
  }

  T* operator->() const { return &owner_->value_; }
  T& operator*() const { return owner_->value_; }

 private:
  friend class Guarded<T>;
  explicit Locked(Guarded<T>& g) : owner_(&g), lock_(g.mu_) {}

  Guarded<T>* owner_;
  std::unique_lock<std::mutex> lock_;
};

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked<T> lock() {
    zentoq::lock_rank::acquire(T::kLockRank);
    try {
      return Locked<T>(*this);
    } catch (...) {
      zentoq::lock_rank::release(T::kLockRank);
      throw;
    }
  }

 private:
  friend class Locked<T>;
  std::mutex mu_;
  T value_;
};

}  // namespace zentoq::mvcc
