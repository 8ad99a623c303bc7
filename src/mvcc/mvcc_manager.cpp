#include "mvcc/mvcc_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>

#include <fmt/format.h>

#include "platform/system.h"

namespace zentoq::mvcc {

namespace {

// Sleeps longer than this are cut to it, so the wake-up deadline stays representable on
// the steady clock (about 35 years).
constexpr uint64_t kMaxSleepMs = uint64_t{1} << 40;

void collect_under_locks(Guarded<TxManager>& tm, Guarded<VersionChainStore>& chains, Guarded<MvccGc>& gc) {
  auto t = tm.lock();
  auto c = chains.lock();
  auto g = gc.lock();
  run_pass(t, c, g, platform::unix_time_ms());
}

// The collector thread: sleep one interval (a stop request ends the sleep at once), then
// one pass, until stopped. With interval 0 the passes run back to back.
void collector_main(std::stop_token stop, std::shared_ptr<Guarded<TxManager>> tm,
                    std::shared_ptr<Guarded<VersionChainStore>> chains, std::shared_ptr<Guarded<MvccGc>> gc) {
  try {
    // Inside the try: the condition variable allocates its own mutex, and nothing may
    // leave a thread's entry.
    std::mutex sleep_mu;
    std::condition_variable_any sleep_cv;
    for (;;) {
      const uint64_t interval = gc->lock()->options().interval_ms;
      if (interval > 0) {
        std::unique_lock lock(sleep_mu);
        sleep_cv.wait_for(lock, stop, std::chrono::milliseconds(std::min(interval, kMaxSleepMs)), [] { return false; });
      } else {
        std::this_thread::yield();
      }
      if (stop.stop_requested()) return;
      try {
        collect_under_locks(*tm, *chains, *gc);
      } catch (...) {
        // Only memory exhaustion stops a pass, with its locks released; the next interval
        // tries again, or the chains would grow unchecked from here on.
      }
    }
  } catch (...) {
    // Only memory for the wait itself can fail here; then the thread ends quietly.
  }
}

}  // namespace

MvccManager::MvccManager(Passkey, MvccGcOptions gc_options, uint64_t next_tx_id, uint64_t first_commit_ts)
    : tx_manager_(std::make_shared<Guarded<TxManager>>(next_tx_id, first_commit_ts)),
      chains_(std::make_shared<Guarded<VersionChainStore>>()),
      gc_(std::make_shared<Guarded<MvccGc>>(gc_options)) {}

Result<std::unique_ptr<MvccManager>> MvccManager::open(const MvccOpenOptions& options, uint64_t next_tx_id,
                                                       uint64_t first_commit_ts, std::span<const ReplayedTx> replayed) {
  MvccGcOptions gc_options;
  if (options.gc_interval_ms) gc_options.interval_ms = *options.gc_interval_ms;
  if (options.retention_ms) gc_options.retention_ms = *options.retention_ms;
  if (options.max_chain_depth) gc_options.max_chain_depth = *options.max_chain_depth;
  // The rebuild stamps the replayed transactions 1..n; new transactions must start above.
  first_commit_ts = std::max<uint64_t>(first_commit_ts, replayed.size() + 1);

  auto m = std::make_unique<MvccManager>(Passkey{}, gc_options, next_tx_id, first_commit_ts);
  m->rebuilt_versions_ = rebuild_chains(*m->chains_->lock(), replayed);
  {
    MutexLock guard(m->thread_mu_);
    if (!m->thread_) collect_under_locks(*m->tx_manager_, *m->chains_, *m->gc_);
  }
  ZQ_TRY(m->start_thread());
  return m;
}

Status MvccManager::start_thread() {
  MutexLock guard(thread_mu_);
  try {
    thread_.emplace(collector_main, tx_manager_, chains_, gc_);
  } catch (const std::system_error& e) {
    return fail(DbError::internal(fmt::format("failed to start the MVCC collector thread: {}", system_error_text(e))));
  }
  return {};
}

void MvccManager::stop_gc_thread() {
  std::optional<std::jthread> thread;
  {
    MutexLock guard(thread_mu_);
    thread.swap(thread_);
  }
  if (thread) {
    thread->request_stop();
    thread->join();
  }
}

MvccManager::~MvccManager() { stop_gc_thread(); }

MvccStats MvccManager::stats() {
  auto t = tx_manager_->lock();
  auto g = gc_->lock();
  const TxManagerStats ts = t->stats();
  return {ts.active_count,   ts.min_active_ts,         g->versions_pruned(),      g->passes(),
          g->last_pass_ms(), ts.committed_writes_size, ts.committed_writes_pruned};
}

}  // namespace zentoq::mvcc
