#include "util/background_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/threads.h"

namespace zentoq::background {

namespace {

class Pool {
 public:
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      if (idle_ == 0 && threads_ < max_threads()) {
        std::thread(&Pool::work, this).detach();
        ++threads_;
      }
    }
    cv_.notify_one();
  }

 private:
  static size_t max_threads() { return std::clamp<size_t>(platform::available_cpus(), 1, 4); }

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      cv_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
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
  size_t threads_ = 0;
  size_t idle_ = 0;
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
    p = new Pool();  // never freed: its threads wait on it until the process ends
    g_current.store(p, std::memory_order_release);
  }
  return *p;
}

}  // namespace

void submit(std::function<void()> job) { pool().submit(std::move(job)); }

}  // namespace zentoq::background
