/*
 * Validates transactions optimistically: reads and writes gather in an entry's sets, and commit()
 * looks each key up in the map of last committed writes. A successful commit takes the next
 * counter value, stamps its written keys, and stays in flight until finish_commit(), which a
 * CommitTicket calls. Start timestamps and pruning horizons derive from read_ts(), which in-flight
 * commits hold back. A log of writes in commit order lets old keys be pruned from the front
 * without sorting the map.
 */
#include "mvcc/tx_manager.h"

#include <algorithm>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace zentoq::mvcc {

std::string_view tx_status_name(TxStatus s) {
  switch (s) {
    case TxStatus::Active:
      return "Active";
    case TxStatus::Committed:
      return "Committed";
    case TxStatus::Aborted:
      return "Aborted";
  }
  return "Aborted";
}

TxManager::TxManager(uint64_t next_tx_id, uint64_t first_commit_ts)
    : next_tx_id_(next_tx_id), counter_(first_commit_ts) {}

TxBegin TxManager::begin() {
  const uint64_t id = next_tx_id_;
  // The id stops at the maximum instead of wrapping to 0, so begin() can then hand out the same id
  // again.
  if (next_tx_id_ != std::numeric_limits<uint64_t>::max()) ++next_tx_id_;
  const uint64_t start = read_ts();
  auto [it, inserted] = table_.try_emplace(id);
  // Only a repeated id finds an entry here; if that entry was Active, its count is taken back
  // before the new transaction replaces it.
  if (!inserted && it->second.status == TxStatus::Active) --active_count_;
  MvccTxEntry& e = it->second;
  e = MvccTxEntry{};
  e.tx_id = id;
  e.start_ts = start;
  ++active_count_;
  return {id, start};
}

void TxManager::record_read(uint64_t tx_id, ConflictKey key) {
  auto it = table_.find(tx_id);
  if (it != table_.end() && it->second.status == TxStatus::Active) it->second.read_set.insert(std::move(key));
}

void TxManager::record_write(uint64_t tx_id, ConflictKey key) {
  auto it = table_.find(tx_id);
  if (it != table_.end() && it->second.status == TxStatus::Active) it->second.write_set.insert(std::move(key));
}

void TxManager::abort(uint64_t tx_id) {
  auto it = table_.find(tx_id);
  if (it == table_.end()) return;
  // A Committed entry was already taken off the count by commit().
  if (it->second.status == TxStatus::Active) --active_count_;
  table_.erase(it);
}

Result<CommitOutcome> TxManager::commit(uint64_t tx_id, uint64_t now_ms) {
  auto it = table_.find(tx_id);
  if (it != table_.end()) {
    MvccTxEntry& e = it->second;
    if (e.status == TxStatus::Active && (!e.read_set.empty() || !e.write_set.empty())) {
      std::vector<std::string> conflicts;
      auto check = [&](const ConflictKeySet& set) {
        for (const ConflictKey& k : set) {
          auto w = committed_writes_.find(k);
          // Equality counts as a conflict. With the counter at 5 a transaction starts at 5; the
          // next commit also takes 5 and was not seen, while commit 4 was finished before and
          // passes.
          if (w != committed_writes_.end() && w->second >= e.start_ts) conflicts.push_back(k.text());
        }
      };
      check(e.read_set);
      check(e.write_set);
      if (!conflicts.empty()) {
        std::sort(conflicts.begin(), conflicts.end());
        // A key both read and written was reported twice; sorting puts the duplicates side by
        // side.
        conflicts.erase(std::unique(conflicts.begin(), conflicts.end()), conflicts.end());
        // Erases the entry, so neither e nor it may be used after this call.
        abort(tx_id);
        return fail(DbError::transaction_conflict(tx_id, std::move(conflicts)));
      }
    }
  }
  if (it == table_.end()) return fail(DbError::internal(fmt::format("Transaction {} not found", tx_id)));
  MvccTxEntry& e = it->second;
  if (e.status != TxStatus::Active) {
    return fail(
        DbError::internal(fmt::format("Transaction {} is not active (status: {})", tx_id, tx_status_name(e.status))));
  }

  const uint64_t c = counter_++;
  --active_count_;
  e.commit_ts = c;
  e.status = TxStatus::Committed;
  commit_times_.emplace_back(c, now_ms);

  for (const ConflictKey& k : e.write_set) {
    auto [w, inserted] = committed_writes_.try_emplace(k, c);
    // Rewriting the key makes its earlier log record stale, since that record's ts no longer
    // matches the map.
    if (!inserted && w->second < c) w->second = c;
    write_log_.push_back({c, &*w});
  }
  // In flight only after the steps that can run out of memory: a commit that fails there
  // gets no ticket, and an entry no ticket finishes would hold read_ts() at C for ever.
  // Before the pruning, whose horizon it keeps at C.
  in_flight_.push_back(c);
  // The sets are never consulted again; a Committed entry only waits for the collector.
  e.read_set = {};
  e.write_set = {};

  if (committed_writes_.size() > kCommittedWritesLimit) prune_committed_writes();
  // Keys rewritten again and again grow the log but not the map. With 1000 keys, compaction starts
  // once the log passes 3024 records.
  if (write_log_.size() > 2 * committed_writes_.size() + 1024) compact_write_log();

  // This transaction has already left the count, so only different ones are seen. Without any, the
  // entry is dropped at once instead of waiting for forget_below().
  const bool others = active_count_ > 0;
  if (!others) table_.erase(it);
  return CommitOutcome{c, others};
}

void TxManager::finish_commit(uint64_t commit_ts) {
  // Commits may finish in a different order than they were validated, so the timestamp can be
  // anywhere in the list; an unknown one is ignored.
  auto it = std::find(in_flight_.begin(), in_flight_.end(), commit_ts);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

// With the counter at 8 and commits 5 and 7 in flight this gives 5; finishing 7 changes nothing,
// finishing 5 as well gives 8.
uint64_t TxManager::read_ts() const { return in_flight_.empty() ? counter_ : std::min(in_flight_.front(), counter_); }

uint64_t TxManager::oldest_active_start() const {
  uint64_t oldest = read_ts();
  for (const auto& [id, e] : table_) {
    if (e.status == TxStatus::Active) oldest = std::min(oldest, e.start_ts);
  }
  return oldest;
}

void TxManager::prune_committed_writes() {
  const uint64_t horizon = oldest_active_start();
  uint64_t removed = 0;
  while (!write_log_.empty()) {
    // Copied, because pop_front() destroys the record while its fields are still needed.
    const LoggedWrite w = write_log_.front();
    // Stale records go first and even below the target size: their key has a newer record further
    // back, so the map entry must stay.
    if (w.entry->second != w.ts) {
      write_log_.pop_front();
      continue;
    }
    // Records ascend by timestamp, so the first one at or above the horizon ends the walk. Keys
    // below it cannot conflict, as no active or future start is that low.
    if (committed_writes_.size() <= kCommittedWritesTarget || w.ts >= horizon) break;
    write_log_.pop_front();
    committed_writes_.erase(w.entry->first);
    ++removed;
  }
  committed_writes_pruned_ += removed;
}

void TxManager::compact_write_log() {
  std::erase_if(write_log_, [](const LoggedWrite& w) { return w.entry->second != w.ts; });
}

TxManagerStats TxManager::stats() const {
  return {active_count_, oldest_active_start(), committed_writes_.size(), committed_writes_pruned_};
}

const MvccTxEntry* TxManager::find(uint64_t tx_id) const {
  auto it = table_.find(tx_id);
  return it == table_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> TxManager::committed_write_ts(const ConflictKey& key) const {
  auto it = committed_writes_.find(key);
  if (it == committed_writes_.end()) return std::nullopt;
  return it->second;
}

void TxManager::reader_starts(std::vector<uint64_t>& out) const {
  out.clear();
  for (const auto& [id, e] : table_) {
    if (e.status == TxStatus::Active) out.push_back(e.start_ts);
  }
  out.push_back(read_ts());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

uint64_t TxManager::oldest_retained(uint64_t cutoff_ms) const {
  for (const auto& [ts, ms] : commit_times_) {
    // The first match in commit order wins, even if the wall clock stepped back. For (3, 100 ms)
    // and (4, 200 ms), a cutoff of 150 gives 4.
    if (ms >= cutoff_ms) return std::min(ts, counter_);
  }
  return counter_;
}

void TxManager::forget_below(uint64_t horizon) {
  std::erase_if(table_, [horizon](const auto& kv) {
    const MvccTxEntry& e = kv.second;
    // Active entries stay whatever the horizon, since their sets are still needed for validation.
    return e.status == TxStatus::Committed && e.commit_ts.value_or(0) < horizon;
  });
  while (!commit_times_.empty() && commit_times_.front().first < horizon) commit_times_.pop_front();
}

void CommitTicket::finish() {
  if (tm_ == nullptr) return;
  // Clearing tm_ first makes a second finish(), such as the destructor's, do nothing.
  std::exchange(tm_, nullptr)->lock()->finish_commit(outcome_.commit_ts);
}

Result<CommitTicket> commit_transaction(Guarded<TxManager>& tm, uint64_t tx_id, uint64_t now_ms) {
  // The temporary guard releases the lock at the end of this statement, before a ticket exists
  // whose finish() would take the same lock.
  Result<CommitOutcome> outcome = tm.lock()->commit(tx_id, now_ms);
  if (!outcome) return fail(std::move(outcome).error());
  return CommitTicket(tm, *outcome);
}

}  // namespace zentoq::mvcc
