#include "util/background_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace zentoq::background {

namespace {

class Pool {
 public:
  void submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && live_ < max_threads() && !start_thread() && live_ == 0) {
      // No thread is there to take it and the system refuses a new one: the caller
      // runs it, so that whoever waits for it is not left waiting.
      std::function<void()> own = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      own();
      return;
    }
    lock.unlock();
    cv_.notify_one();
  }

  void add_user() {
    std::lock_guard lock(mu_);
    ++users_;
  }

  // The last user gone: every thread finishes the queue and ends, and is joined here;
  // unless the caller is one of them (a thread cannot join itself): then they stay
  // until the next last user goes.
  void remove_user() {
    std::vector<std::thread> ending;
    {
      std::lock_guard lock(mu_);
      // A user made before a fork ends in the child, whose pool never counted it.
      if (users_ == 0 || --users_ > 0) return;
      for (const auto& t : threads_) {
        if (t.get_id() == std::this_thread::get_id()) return;
      }
      ++retire_generation_;
      ending = std::move(threads_);
      threads_.clear();
    }
    cv_.notify_all();
    for (auto& t : ending) t.join();
  }

 private:
  // The last sections of a large checkpoint's image compress here once the build's own
  // threads are done, so the pool may use every CPU of the mask, up to eight (each
  // thread keeps a compression context of a few MiB).
  static size_t max_threads() { return std::clamp<size_t>(platform::available_cpus(), 1, 8); }

  // One more thread; false when the system refuses it (too many threads or processes,
  // no memory for its stack). Caller holds mu_.
  bool start_thread() {
    try {
      threads_.reserve(threads_.size() + 1);
      // The thread belongs to the generation current now, not to the one it finds when
      // it first runs: a retirement in between must end it too.
      threads_.emplace_back(&Pool::work, this, retire_generation_);
    } catch (const std::system_error&) {
      return false;
    } catch (const std::bad_alloc&) {
      return false;
    }
    ++live_;
    return true;
  }

  void work(uint64_t generation) {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      // A retired thread still takes the jobs queued before it sees the retirement.
      cv_.wait(lock, [&] { return !jobs_.empty() || retire_generation_ != generation; });
      --idle_;
      if (jobs_.empty()) {  // retired: its retirer joins it
        --live_;
        return;
      }
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t live_ = 0;
  size_t idle_ = 0;
  size_t users_ = 0;
  uint64_t retire_generation_ = 0;
};

std::atomic<Pool*> g_current{nullptr};
// The parent's pool in a forked child: memory the child owns but must not use (its
// threads and locks belong to the parent). Kept reachable, never freed.
std::atomic<Pool*> g_abandoned{nullptr};
std::mutex g_create_mu;

void forget_in_child() {
  g_abandoned.store(g_current.load(std::memory_order_relaxed), std::memory_order_relaxed);
  g_current.store(nullptr, std::memory_order_relaxed);
}

Pool& pool() {
  static std::once_flag registered;
  std::call_once(registered, [] { platform::on_fork_child(&forget_in_child); });
  Pool* p = g_current.load(std::memory_order_acquire);
  if (p) return *p;
  std::lock_guard lock(g_create_mu);
  p = g_current.load(std::memory_order_relaxed);
  if (!p) {
    p = new Pool();  // never freed: detached users may outlive static destruction
    g_current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void submit(std::function<void()> job) { pool().submit(std::move(job)); }

User::User() { pool().add_user(); }
User::~User() { pool().remove_user(); }

}  // namespace zentoq::background
