// Transactions of threads that end: a thread that exits with an open transaction would
// otherwise keep it in the map for ever (refusing every blocking checkpoint with
// "Transaction already in progress" and, with MVCC, pinning old versions). Each thread
// that begins a transaction on an engine registers that engine's exit sink in a
// thread-local list; when the thread ends, the list rolls back its transaction in every
// engine still alive.
//
// The sink outlives the engine (shared with the thread lists): the engine marks it dead
// under its mutex first thing in its destructor, so a thread-exit rollback either
// finishes before the engine goes or finds it gone.
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "core/single_file/single_file_db.h"
#include "core/single_file/transaction_table.h"
#include "platform/system.h"

namespace zentoq {

struct SingleFileDb::ThreadExitSink {
  explicit ThreadExitSink(SingleFileDb* engine) : db(engine), owner_pid(platform::current_process_id()) {}

  RankedMutex mu{LockRank::ThreadExit};
  SingleFileDb* db GUARDED_BY(mu);  // null once the engine is gone
  // A forked child's copy of a thread list names its parent's engines: not its own.
  const int owner_pid;
};

namespace {

class ThreadExitList {
 public:
  ThreadExitList() = default;
  ThreadExitList(const ThreadExitList&) = delete;
  ThreadExitList& operator=(const ThreadExitList&) = delete;
  ~ThreadExitList() {
    for (auto& weak : sinks_) {
      if (auto sink = weak.lock()) SingleFileDb::run_thread_exit(*sink, token_);
    }
  }

  void add(const std::shared_ptr<SingleFileDb::ThreadExitSink>& sink) {
    if (token_ == 0) token_ = platform::thread_token();
    std::erase_if(sinks_, [](const auto& w) { return w.expired(); });
    for (const auto& w : sinks_) {
      if (w.lock() == sink) return;
    }
    sinks_.push_back(sink);
  }

 private:
  // Taken while the thread runs: the token's own thread-local may be gone by the time
  // this list is destroyed.
  uint64_t token_ = 0;
  std::vector<std::weak_ptr<SingleFileDb::ThreadExitSink>> sinks_;
};

ThreadExitList& thread_exit_list() {
  thread_local ThreadExitList list;
  return list;
}

}  // namespace

std::shared_ptr<SingleFileDb::ThreadExitSink> SingleFileDb::make_thread_exit_sink(SingleFileDb* db) {
  return std::make_shared<ThreadExitSink>(db);
}

void SingleFileDb::watch_thread_exit() { thread_exit_list().add(thread_exit_sink_); }

void SingleFileDb::run_thread_exit(ThreadExitSink& sink, uint64_t token) {
  if (sink.owner_pid != platform::current_process_id()) return;
  MutexLock lk(sink.mu);
  if (!sink.db) return;
  SingleFileDb& db = *sink.db;
  std::shared_ptr<TxState> tx = db.transactions_->take(token);
  if (!tx) return;
  (void)db.end_rolled_back(std::move(tx));
}

void SingleFileDb::forget_thread_exit_sink() {
  if (!thread_exit_sink_) return;
  MutexLock lk(thread_exit_sink_->mu);
  thread_exit_sink_->db = nullptr;
}

}  // namespace zentoq
