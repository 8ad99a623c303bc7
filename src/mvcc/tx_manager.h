// TxManager: the MVCC transaction table, the logical clock of commit timestamps, and the
// last commit timestamp of every conflict key written recently (optimistic concurrency
// control). It lives in a Guarded (its own mutex, lock rank 1): every member function
// runs with that mutex held.
//
// Timestamps. A transaction's start timestamp S is read_ts() at its begin; a commit takes
// the counter's value C and advances it. A transaction conflicts when a key in its read or
// write set was written by a commit with C >= S, i.e. one it did not see.
//
// Commits in flight. Between a commit's validation here and the moment the engine has
// published its versions and merged its changes into the shared delta, the commit is "in
// flight" (see CommitTicket). read_ts() never passes the oldest commit in flight: a
// transaction that begins meanwhile counts that commit as concurrent, so it cannot read
// the pre-commit state and then commit a write over it (a lost update). The horizons
// of pruning and of the collector stand on read_ts() for the same reason.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mvcc/conflict_key.h"
#include "mvcc/guarded.h"
#include "platform/system.h"
#include "util/lock_rank.h"

namespace zentoq::mvcc {

enum class TxStatus : uint8_t { Active = 0, Committed = 1, Aborted = 2 };

// "Active", "Committed" or "Aborted".
std::string_view tx_status_name(TxStatus s);

struct MvccTxEntry {
  uint64_t tx_id = 0;
  uint64_t start_ts = 0;
  std::optional<uint64_t> commit_ts;
  TxStatus status = TxStatus::Active;
  ConflictKeySet read_set;
  ConflictKeySet write_set;
};

struct TxBegin {
  uint64_t tx_id = 0;
  uint64_t start_ts = 0;
};

struct CommitOutcome {
  uint64_t commit_ts = 0;
  // Whether other transactions were still active when this one left the table.
  bool others_active = false;
};

struct TxManagerStats {
  uint64_t active_count = 0;
  // Smallest start timestamp of the active transactions; read_ts() when there are none.
  uint64_t min_active_ts = 0;
  uint64_t committed_writes_size = 0;
  uint64_t committed_writes_pruned = 0;
};

class TxManager {
 public:
  static constexpr LockRank kLockRank = LockRank::MvccTxManager;
  // The committed-writes map is pruned when a commit leaves it above the limit, back to
  // the target (never removing keys at or above the horizon).
  static constexpr size_t kCommittedWritesLimit = 100000;
  static constexpr size_t kCommittedWritesTarget = 50000;

  TxManager(uint64_t next_tx_id, uint64_t first_commit_ts);

  // Registers a new Active transaction; returns its id and start timestamp.
  TxBegin begin();
  // Add the key to the read or write set of the transaction when it is Active; keys of
  // unknown or finished transactions are dropped.
  void record_read(uint64_t tx_id, ConflictKey key);
  void record_write(uint64_t tx_id, ConflictKey key);
  // Removes the transaction's entry (nothing when unknown).
  void abort(uint64_t tx_id);
  // Validation and commit-timestamp assignment. On a conflict the transaction is aborted
  // and TransactionConflict lists the conflicting key texts, each once, sorted. On
  // success the commit is in flight until finish_commit(C): prefer commit_transaction(),
  // whose ticket cannot forget that.
  Result<CommitOutcome> commit(uint64_t tx_id, uint64_t now_ms);
  void finish_commit(uint64_t commit_ts);

  // The start timestamp a transaction beginning now gets.
  uint64_t read_ts() const;
  uint64_t counter() const { return counter_; }
  uint64_t next_tx_id() const { return next_tx_id_; }
  // Ids drawn elsewhere (the engine's own counter) are never handed out again.
  void raise_next_tx_id(uint64_t id) { next_tx_id_ = std::max(next_tx_id_, id); }
  uint64_t active_count() const { return active_count_; }
  TxManagerStats stats() const;
  const MvccTxEntry* find(uint64_t tx_id) const;
  size_t table_size() const { return table_.size(); }
  std::optional<uint64_t> committed_write_ts(const ConflictKey& key) const;

  // For the collector.
  // The distinct start timestamps a reader can hold now: every Active entry's, and
  // read_ts() for transactions yet to begin; ascending.
  void reader_starts(std::vector<uint64_t>& out) const;
  // The smallest commit timestamp committed at or after `cutoff_ms` (wall clock), or the
  // counter when that is smaller or there is none.
  uint64_t oldest_retained(uint64_t cutoff_ms) const;
  // Forgets Committed entries and commit times below the horizon.
  void forget_below(uint64_t horizon);
  size_t commit_times_size() const { return commit_times_.size(); }

 private:
  using WriteMap = std::unordered_map<ConflictKey, uint64_t, ConflictKeyHash>;
  // One key written by one commit, in commit order. `entry` points into committed_writes_
  // (unordered_map nodes never move); the record is stale once a later commit rewrote the
  // key (entry->second != ts). A key is erased from the map only while its newest record
  // is at the front of the log, so no record outlives its entry.
  struct LoggedWrite {
    uint64_t ts;
    const WriteMap::value_type* entry;
  };

  uint64_t oldest_active_start() const;
  void prune_committed_writes();
  void compact_write_log();

  std::unordered_map<uint64_t, MvccTxEntry> table_;
  WriteMap committed_writes_;
  // Oldest first; walked from the front by pruning, so no commit sorts the whole map.
  std::deque<LoggedWrite> write_log_;
  // (commit timestamp, wall-clock ms), in commit-timestamp order.
  std::deque<std::pair<uint64_t, uint64_t>> commit_times_;
  // Commit timestamps validated but not yet finished, ascending.
  std::vector<uint64_t> in_flight_;
  uint64_t next_tx_id_;
  uint64_t counter_;
  uint64_t active_count_ = 0;
  uint64_t committed_writes_pruned_ = 0;
};

// A validated commit that the engine is still applying. finish() (or the destructor)
// ends the in-flight window; call it once the versions are published and the delta is
// merged, or when the commit fails after validation. It takes the transaction manager's
// lock, so it must not run while another MVCC lock is held.
class CommitTicket {
 public:
  CommitTicket(Guarded<TxManager>& tm, CommitOutcome outcome) : tm_(&tm), outcome_(outcome) {}
  CommitTicket(CommitTicket&& o) noexcept : tm_(std::exchange(o.tm_, nullptr)), outcome_(o.outcome_) {}
  CommitTicket& operator=(CommitTicket&&) = delete;
  ~CommitTicket() { finish(); }

  uint64_t commit_ts() const { return outcome_.commit_ts; }
  bool others_active() const { return outcome_.others_active; }
  void finish();

 private:
  Guarded<TxManager>* tm_;
  CommitOutcome outcome_;
};

// TxManager::commit under one holding of the lock, returning the in-flight ticket.
Result<CommitTicket> commit_transaction(Guarded<TxManager>& tm, uint64_t tx_id,
                                        uint64_t now_ms = platform::unix_time_ms());

}  // namespace zentoq::mvcc
