// The frame every engine read shares: find the calling thread's transaction, fix the
// reader's MVCC identity, then lock, in the engine's lock order, the transaction's mutex,
// the delta lock (shared), the snapshot lock (shared) and, with MVCC, the version chains;
// all held until the read ends.
//
// Reader identity (MVCC): inside a transaction its id and start timestamp; outside one
// id 0 and no timestamp bound: the read sees the newest committed state as of its locks.
// Under the delta lock that is every merged commit whole, since a commit publishes its
// versions and merges under one holding of that lock, and the newest version of every
// chain is the merged state. (A timestamp fixed before the locks would let a commit that
// merges in between show through the keys without a chain only, and would not hold back
// the collector.)
//
// Read keys: a read notes what it looked at with record_read; the keys reach the
// transaction's read set only after every lock above is released, because the collector
// takes the transaction manager before the chains. Nothing is kept without MVCC or
// outside a transaction.
#pragma once

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "core/single_file/layered_view.h"
#include "core/single_file/single_file_db.h"
#include "platform/fault.h"

namespace zentoq {

// The read keys of one read, handed to the transaction manager when this object ends.
// A warm thread reuses one buffer.
class ReadKeys {
 public:
  ReadKeys(mvcc::MvccManager* manager, const TxState* tx);
  ~ReadKeys();
  ReadKeys(const ReadKeys&) = delete;
  ReadKeys& operator=(const ReadKeys&) = delete;

  bool active() const { return manager_ != nullptr; }
  void add(mvcc::ConflictKey key) {
    if (manager_ != nullptr) buf_->push_back(std::move(key));
  }

 private:
  mvcc::MvccManager* manager_ = nullptr;
  uint64_t tx_id_ = 0;
  std::vector<mvcc::ConflictKey>* buf_ = nullptr;
  std::vector<mvcc::ConflictKey> own_;
  bool borrowed_ = false;
};

struct SingleFileDb::ReadScope {
  explicit ReadScope(const SingleFileDb& db)
      : tx(db.current_tx()),
        keys(db.mvcc_.get(), tx.get()),
        reader(reader_of(db, tx.get())),
        tx_lock(tx ? std::unique_lock<RankedMutex>(tx->mu) : std::unique_lock<RankedMutex>()),
        delta_lock(db.delta_mu_),
        snapshot_lock(db.snapshot_mu_),
        chains_lock(lock_chains(db)),
        view(tx ? &tx->pending : nullptr, db.delta_, db.snapshot_.get(), chains_lock ? &**chains_lock : nullptr, reader,
             &db.mvcc_ghosts_) {
    // The transaction reads its own staged edge batches too (tx_state.h).
    if (tx) {
      tx->mu.assert_held();  // by tx_lock, which the analysis cannot follow
      tx->fold_staged_edges();
    }
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

  // Adds a key to the transaction's read set once the read is over.
  void record_read(mvcc::ConflictKey key) { keys.add(std::move(key)); }
  // Whether record_read keeps anything, so a read can skip building keys.
  bool records_reads() const { return keys.active(); }

  static mvcc::ReadView reader_of(const SingleFileDb& db, const TxState* tx) {
    if (!db.mvcc_) return {};
    if (tx) return {tx->tx_id, tx->start_ts};
    platform::crash_point(read_crash_points::kBeforeLocks);
    return {0, std::numeric_limits<uint64_t>::max()};
  }
  // The chains, or nothing when there are none: then no chain can appear before the read
  // ends (publishing needs the delta lock this read holds), and the read runs without
  // holding the chain lock.
  static std::optional<mvcc::Locked<mvcc::VersionChainStore>> lock_chains(const SingleFileDb& db) {
    if (!db.mvcc_) return std::nullopt;
    auto chains = db.mvcc_->chains().lock();
    if (chains->chain_count() == 0) return std::nullopt;
    return std::optional<mvcc::Locked<mvcc::VersionChainStore>>(std::move(chains));
  }

  std::shared_ptr<TxState> tx;
  // Declared before the locks so that it records after they are released.
  ReadKeys keys;
  mvcc::ReadView reader;
  std::unique_lock<RankedMutex> tx_lock;
  std::shared_lock<RankedSharedMutex> delta_lock;
  std::shared_lock<RankedSharedMutex> snapshot_lock;
  std::optional<mvcc::Locked<mvcc::VersionChainStore>> chains_lock;
  LayeredView view;
};

}  // namespace zentoq
