// Helpers of the MVCC engine tests: an engine opened with MVCC, and worker threads that
// each hold their own transaction across calls (transactions belong to OS threads).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "engine/engine_fixture.h"
#include "mvcc/mvcc_manager.h"

namespace zentoq::test {

// The collector sleeps for an hour unless a test asks otherwise, so chains stay as the
// commits left them.
inline SingleFileOpenOptions mvcc_options(uint64_t gc_interval_ms = 3'600'000) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  o.mvcc = true;
  o.mvcc_gc_interval_ms = gc_interval_ms;
  return o;
}

// One thread running the tasks given to it, in order.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  template <typename F>
  auto run(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    {
      std::lock_guard lk(mu_);
      tasks_.push_back([task] { (*task)(); });
    }
    cv_.notify_all();
    return result.get();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return done_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool done_ = false;
  std::thread thread_;
};

inline void expect_ok(const Status& st) { EXPECT_TRUE(st.has_value()) << st.error().to_string(); }

inline std::string commit_error(SingleFileDb& db) {
  auto r = db.commit();
  return r ? std::string() : r.error().to_string();
}

inline size_t chain_count(SingleFileDb& db) { return db.mvcc_manager()->chains().lock()->chain_count(); }

}  // namespace zentoq::test
