// The borrow flag carried by every object of the module's classes: 0 free, n > 0
// shared borrows, -1 borrowed exclusively. Readers borrow shared, setters and the
// exclusive methods borrow exclusively. The interpreter lock already serialises the
// calls, so a refused borrow means re-entrant use of one object within one call.
#pragma once

#include <atomic>
#include <cstdint>

#include "bindings/py/errors.h"

namespace zentoq::py {

class BorrowFlag {
 public:
  bool try_shared() {
    int64_t cur = v_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (v_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { v_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() {
    int64_t expected = 0;
    return v_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { v_.store(0, std::memory_order_release); }

 private:
  std::atomic<int64_t> v_{0};
};

// A shared borrow for the length of a scope. Check ok() right after construction: when
// it is false, RuntimeError "Already mutably borrowed" is set.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) : flag_(&f) {
    if (!f.try_shared()) {
      flag_ = nullptr;
      raise_runtime_error("Already mutably borrowed");
    }
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_) flag_->release_shared();
  }
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

// An exclusive borrow for the length of a scope; on refusal RuntimeError
// "Already borrowed" is set and ok() is false.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) : flag_(&f) {
    if (!f.try_exclusive()) {
      flag_ = nullptr;
      raise_runtime_error("Already borrowed");
    }
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_) flag_->release_exclusive();
  }
  bool ok() const { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace zentoq::py
