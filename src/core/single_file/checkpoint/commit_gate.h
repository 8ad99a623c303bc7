// CommitGate: lets a checkpoint wait until no transaction is between its WAL records
// and the shared state, and keeps new ones out while it works.
//
// Three windows are invisible to the transaction map: begin() after its Begin record
// is logged and before the transaction enters the map, and commit() from the moment it
// takes its transaction out of the map until the changes reach the delta. A checkpoint
// that looked only at the map could empty the WAL under such a transaction, or collect
// the delta without it. Both operations therefore run holding a pass; a checkpoint
// closes the gate, which waits for every pass to be returned and holds new passes back
// until it opens again.
//
// Lock order: a pass is taken before any engine lock and returned after all of them;
// the gate is closed before the commit lock. A closer holds no pass, and a holder of a
// pass never starts a checkpoint. Closers queue behind each other; a waiting closer
// holds new passes back, so a stream of commits cannot starve it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zentoq {

class CommitGate {
 public:
  class Pass {
   public:
    explicit Pass(CommitGate& g) : gate_(&g) { gate_->enter(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release() {
      if (gate_) gate_->leave();
      gate_ = nullptr;
    }

   private:
    CommitGate* gate_;
  };

  class Closed {
   public:
    explicit Closed(CommitGate& g) : gate_(g) { gate_.close(); }
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    ~Closed() { gate_.open(); }

   private:
    CommitGate& gate_;
  };

 private:
  void enter() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !closed_ && closers_waiting_ == 0; });
    ++inside_;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--inside_ == 0) cv_.notify_all();
  }
  void close() {
    std::unique_lock lk(mu_);
    ++closers_waiting_;
    cv_.wait(lk, [&] { return !closed_ && inside_ == 0; });
    --closers_waiting_;
    closed_ = true;
  }
  void open() {
    std::lock_guard lk(mu_);
    closed_ = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t inside_ = 0;
  uint64_t closers_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace zentoq
