// TransactionTable: the engine's open transactions, one per OS thread (keyed by
// platform::thread_token()), the transaction-id counter and the count of open write
// transactions.
//
// One lock, the transaction-map lock (rank 19 of util/lock_rank.h, a leaf): held for one
// lookup or change of the map, under any engine lock and around none. The counters are
// atomics, read and changed without it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "util/ranked_mutex.h"

namespace zentoq {

struct TxState;

class TransactionTable {
 public:
  // `next_id`: the first id to hand out (page 0's next transaction id).
  explicit TransactionTable(uint64_t next_id) : next_id_(next_id) {}
  TransactionTable(const TransactionTable&) = delete;
  TransactionTable& operator=(const TransactionTable&) = delete;

  // ---- Ids -----------------------------------------------------------------------------
  // The one source of transaction ids (names committed on their own draw from it too);
  // an id drawn is never handed out again, whether or not its transaction commits.
  // Ids only grow: recovery takes frames of lower ids than a WAL stretch's for stale, and
  // the MVCC manager keys its table by id. So the counter never wraps: once it reaches
  // the largest u64 (never handed out, so that page 0's next id stays above every id
  // drawn) every draw is refused.

  Result<uint64_t> draw_id() {
    uint64_t cur = next_id_.load(std::memory_order_acquire);
    do {
      if (cur == std::numeric_limits<uint64_t>::max()) return fail(DbError::internal("transaction ids exhausted"));
    } while (!next_id_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel, std::memory_order_acquire));
    return cur;
  }
  uint64_t next_id() const { return next_id_.load(std::memory_order_acquire); }

  // ---- The map -------------------------------------------------------------------------

  // The thread's transaction, or null.
  std::shared_ptr<TxState> find(uint64_t thread) const;
  bool contains(uint64_t thread) const;
  // Makes `tx` the thread's transaction.
  void insert(uint64_t thread, std::shared_ptr<TxState> tx);
  // Takes the thread's transaction out of the map: null when it has none.
  std::shared_ptr<TxState> take(uint64_t thread);
  // The number of threads with a transaction.
  size_t size() const;
  // The ids of the transactions in the map.
  std::unordered_set<uint64_t> tx_ids() const;

  // ---- Open write transactions (read by the group flush's wait) ----------------------

  void writer_began() { active_writers_.fetch_add(1, std::memory_order_acq_rel); }
  void writer_ended() { active_writers_.fetch_sub(1, std::memory_order_acq_rel); }
  uint64_t active_writers() const { return active_writers_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> next_id_;
  mutable RankedMutex mu_{LockRank::TxMap};
  std::unordered_map<uint64_t, std::shared_ptr<TxState>> by_thread_ GUARDED_BY(mu_);
  std::atomic<uint64_t> active_writers_{0};
};

}  // namespace zentoq
