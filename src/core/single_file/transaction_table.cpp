/*
 * Each method locks the map for its own step only, so a check followed by an insert is not atomic.
 */
#include "core/single_file/transaction_table.h"

#include <utility>

#include "core/single_file/tx_state.h"

namespace zentoq {

std::shared_ptr<TxState> TransactionTable::find(uint64_t thread) const {
  MutexLock lk(mu_);
  auto it = by_thread_.find(thread);
  // The copied pointer keeps the record alive even if take removes it right after the lock is
  // released.
  return it == by_thread_.end() ? nullptr : it->second;
}

bool TransactionTable::contains(uint64_t thread) const {
  MutexLock lk(mu_);
  return by_thread_.contains(thread);
}

void TransactionTable::insert(uint64_t thread, std::shared_ptr<TxState> tx) {
  MutexLock lk(mu_);
  // An entry already there is replaced, not kept.
  by_thread_[thread] = std::move(tx);
}

std::shared_ptr<TxState> TransactionTable::take(uint64_t thread) {
  MutexLock lk(mu_);
  auto it = by_thread_.find(thread);
  if (it == by_thread_.end()) return nullptr;
  // Moved out first, as erase destroys the entry.
  auto tx = std::move(it->second);
  by_thread_.erase(it);
  return tx;
}

size_t TransactionTable::size() const {
  MutexLock lk(mu_);
  return by_thread_.size();
}

std::unordered_set<uint64_t> TransactionTable::tx_ids() const {
  std::unordered_set<uint64_t> ids;
  MutexLock lk(mu_);
  // Needs no TxState lock, since tx_id is const; a null entry would crash here.
  for (const auto& [thread, tx] : by_thread_) ids.insert(tx->tx_id);
  return ids;
}

}  // namespace zentoq
