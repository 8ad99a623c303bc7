// The MVCC collector: its state (MvccGc, under its own mutex, lock rank 3) and one pass.
//
// A pass computes the horizon, the oldest commit timestamp any reader may still need:
//   oldest active   = the smallest start timestamp a reader can hold (active transactions,
//                     and the read timestamp of transactions yet to begin);
//   oldest retained = the smallest commit timestamp committed within the retention window
//                     (the counter when there is none);
//   horizon         = min(oldest active, oldest retained).
// Then it prunes the version chains (horizon prune and depth cut, VersionArena::prune)
// and forgets committed transactions and commit times below the horizon.
#pragma once

#include <cstdint>
#include <vector>

#include "mvcc/guarded.h"
#include "mvcc/tx_manager.h"
#include "mvcc/version_chain/version_chain_store.h"
#include "util/lock_rank.h"

namespace zentoq::mvcc {

struct MvccGcOptions {
  uint64_t interval_ms = 5000;
  uint64_t retention_ms = 60000;
  uint64_t max_chain_depth = 10;
};

class MvccGc {
 public:
  static constexpr LockRank kLockRank = LockRank::MvccCollector;

  explicit MvccGc(MvccGcOptions options) : options_(options) {}

  const MvccGcOptions& options() const { return options_; }
  // Versions removed by the horizon prune, in total.
  uint64_t versions_pruned() const { return versions_pruned_; }
  uint64_t passes() const { return passes_; }
  // Wall-clock ms at the end of the last pass; 0 before the first.
  uint64_t last_pass_ms() const { return last_pass_ms_; }

  void record_pass(uint64_t pruned, uint64_t now_ms) {
    versions_pruned_ += pruned;
    ++passes_;
    last_pass_ms_ = now_ms;
  }

 private:
  MvccGcOptions options_;
  uint64_t versions_pruned_ = 0;
  uint64_t passes_ = 0;
  uint64_t last_pass_ms_ = 0;
};

struct PassReport {
  uint64_t horizon = 0;
  PruneCounts removed;
};

// One pass. The three locks are held by the caller, taken in rank order.
PassReport run_pass(Locked<TxManager>& tm, Locked<VersionChainStore>& chains, Locked<MvccGc>& gc, uint64_t now_ms);

}  // namespace zentoq::mvcc
