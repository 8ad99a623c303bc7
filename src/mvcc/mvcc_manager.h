// MvccManager: the MVCC state of one database (present only when it was opened with
// MVCC): the transaction manager, the version chains and the collector state, each behind
// a shared handle and its own mutex, and the collector thread.
//
// Lock order (see guarded.h, which checks it): transaction manager, then version chains,
// then collector state. The collector thread takes all three, in that order, for each
// pass and no other engine lock. The engine takes the transaction manager with no other
// engine lock held (begin, recording keys, commit validation, rollback, statistics) and
// the version chains inside its delta lock (publishing, reads); it never takes the
// transaction manager while it holds the version chains.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/error.h"
#include "mvcc/collector.h"
#include "mvcc/guarded.h"
#include "mvcc/mvcc_stats.h"
#include "mvcc/tx_manager.h"
#include "mvcc/version_chain/publish.h"
#include "mvcc/version_chain/version_chain_store.h"
#include "util/ranked_mutex.h"

namespace zentoq::mvcc {

// The open options of MVCC; unset ones take the defaults of MvccGcOptions.
struct MvccOpenOptions {
  std::optional<uint64_t> gc_interval_ms = {};
  std::optional<uint64_t> retention_ms = {};
  std::optional<uint64_t> max_chain_depth = {};
};

class MvccManager {
 public:
  // Builds the state: the transaction manager starts at `next_tx_id` and
  // `first_commit_ts` (raised, if needed, above the timestamps the rebuild hands out);
  // the chains are rebuilt from `replayed` (committed transactions in commit order); one
  // collector pass runs; then the collector thread starts.
  static Result<std::unique_ptr<MvccManager>> open(const MvccOpenOptions& options, uint64_t next_tx_id,
                                                   uint64_t first_commit_ts, std::span<const ReplayedTx> replayed);

  struct Passkey {
    explicit Passkey() = default;
  };
  MvccManager(Passkey, MvccGcOptions gc_options, uint64_t next_tx_id, uint64_t first_commit_ts);

  MvccManager(const MvccManager&) = delete;
  MvccManager& operator=(const MvccManager&) = delete;
  ~MvccManager();

  // Stops and joins the collector thread; returns as soon as the thread has finished the
  // pass it may be running. A second call does nothing.
  void stop_gc_thread();

  Guarded<TxManager>& tx_manager() { return *tx_manager_; }
  Guarded<VersionChainStore>& chains() { return *chains_; }
  Guarded<MvccGc>& gc() { return *gc_; }
  // Versions the rebuild at open made (all removed again by the first pass).
  uint64_t rebuilt_versions() const { return rebuilt_versions_; }

  // Under the transaction manager's lock, then the collector's.
  MvccStats stats();

 private:
  Status start_thread();

  std::shared_ptr<Guarded<TxManager>> tx_manager_;
  std::shared_ptr<Guarded<VersionChainStore>> chains_;
  std::shared_ptr<Guarded<MvccGc>> gc_;
  uint64_t rebuilt_versions_ = 0;

  RankedMutex thread_mu_{LockRank::MvccThread};
  std::optional<std::jthread> thread_ GUARDED_BY(thread_mu_);
};

}  // namespace zentoq::mvcc
