#include "vector/kmeans/pool.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/threads.h"

namespace zentoq::vector::pool {
namespace {

class Pool {
 public:
  // A thread the system refuses (too many threads, no memory for its stack) leaves the
  // pool one worker short: the calling thread drains every run, so fewer workers only
  // slow a run, and the results do not depend on their number.
  explicit Pool(size_t workers) {
    threads_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  }

  ~Pool() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void run(size_t count, const std::function<void(size_t)>& task) {
    std::lock_guard serial(run_mu_);
    {
      std::lock_guard lk(mu_);
      task_ = &task;
      count_ = count;
      next_.store(0, std::memory_order_relaxed);
      active_ = threads_.size();
      error_ = nullptr;
      ++generation_;
    }
    wake_.notify_all();
    drain();
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return active_ == 0; });
    task_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Takes task indices until none is left; the first failure is kept.
  void drain() {
    for (;;) {
      const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= count_) return;
      try {
        (*task_)(i);
      } catch (...) {
        std::lock_guard lk(mu_);
        if (!error_) error_ = std::current_exception();
        next_.store(count_, std::memory_order_relaxed);
      }
    }
  }

  void work() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lk(mu_);
        wake_.wait(lk, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
      }
      drain();
      std::lock_guard lk(mu_);
      if (--active_ == 0) done_.notify_one();
    }
  }

  std::mutex run_mu_;  // one run at a time
  std::mutex mu_;      // guards everything below but next_
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t active_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr error_;
  std::vector<std::thread> threads_;
};

std::mutex g_mu;
std::unique_ptr<Pool> g_pool;  // guarded by g_mu; created on the first run
std::atomic<uint64_t> g_runs{0};

void forget_in_child() {
  // The parent's threads do not exist here: leak the pool object rather than join
  // them, and start over with fresh (unlocked) state.
  (void)g_pool.release();
  new (&g_mu) std::mutex();
}

}  // namespace

void run(size_t count, const std::function<void(size_t)>& task) {
  Pool* p;
  {
    std::lock_guard lk(g_mu);
    if (!g_pool) {
      static const bool registered = [] {
        platform::on_fork_child(&forget_in_child);
        return true;
      }();
      (void)registered;
      g_pool = std::make_unique<Pool>(platform::available_cpus() - 1);
    }
    p = g_pool.get();
  }
  g_runs.fetch_add(1, std::memory_order_relaxed);
  p->run(count, task);
}

uint64_t TEST_runs() { return g_runs.load(std::memory_order_relaxed); }

}  // namespace zentoq::vector::pool
