// The reader/writer lock of a handle, with the poison flag: an internal failure while
// the lock is held for writing marks it poisoned for good, and every later attempt to
// take it reports RuntimeError "poisoned lock: another task failed inside". A failure
// under a read lock leaves it as it was.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace zentoq::py {

class PoisonLock {
 public:
  std::shared_mutex& mutex() { return mu_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::shared_mutex mu_;
  std::atomic<bool> poisoned_{false};
};

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace zentoq::py
