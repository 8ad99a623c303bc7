// Per-thread transactions: begin, rollback, the thread-to-transaction map, the WAL
// logging that every writer shares, and TxGuard.
#include <fmt/format.h>

#include "core/single_file/single_file_db.h"
#include "platform/system.h"

namespace zentoq {

std::shared_ptr<TxState> SingleFileDb::current_tx() const {
  const uint64_t me = platform::thread_token();
  MutexLock lk(tx_map_mu_);
  auto it = transactions_.find(me);
  return it == transactions_.end() ? nullptr : it->second;
}

Result<WriteTx> SingleFileDb::require_write_tx() const {
  auto tx = current_tx();
  if (!tx) return fail(DbError::no_transaction());
  if (tx->read_only) return fail(DbError::read_only());
  return WriteTx{tx->tx_id, std::move(tx)};
}

size_t SingleFileDb::open_transaction_count() const {
  MutexLock lk(tx_map_mu_);
  return transactions_.size();
}

void SingleFileDb::insert_tx(std::shared_ptr<TxState> tx) {
  const uint64_t me = platform::thread_token();
  MutexLock lk(tx_map_mu_);
  transactions_[me] = std::move(tx);
}

std::shared_ptr<TxState> SingleFileDb::take_tx() {
  const uint64_t me = platform::thread_token();
  MutexLock lk(tx_map_mu_);
  auto it = transactions_.find(me);
  if (it == transactions_.end()) return nullptr;
  auto tx = std::move(it->second);
  transactions_.erase(it);
  return tx;
}

Status SingleFileDb::append_marker(WalRecordType type, uint64_t tx_id) {
  std::lock_guard fl(file_mu_);
  std::lock_guard wl(wal_mu_);
  ZQ_TRY(wal_.append_record(type, tx_id, {}, pager_));
  return {};
}

Result<uint64_t> SingleFileDb::begin(bool read_only, bool bulk) {
  if (!read_only && read_only_) return fail(DbError::read_only());
  if (bulk) {
    if (read_only) return fail(DbError::read_only());
    if (mvcc_enabled_) return fail(DbError::internal("bulk load requires MVCC disabled"));
  }
  {
    const uint64_t me = platform::thread_token();
    MutexLock lk(tx_map_mu_);
    if (transactions_.contains(me)) return fail(DbError::transaction_in_progress());
  }
  // The Begin record and the map entry appear as one step to a checkpoint
  // (checkpoint/commit_gate.h).
  CommitGate::Pass pass(commit_gate_);
  // Ids are used up even by transactions that roll back or only read. The engine's
  // counter is the one source of ids (names committed on their own draw from it too), so
  // with MVCC the manager is raised to the drawn id before it registers the transaction.
  // The draw happens under the manager's lock, so concurrent begins register in the
  // order of their ids.
  uint64_t tx_id = 0;
  uint64_t start_ts = 0;
  if (mvcc_) {
    auto tm = mvcc_->tx_manager().lock();
    tm->raise_next_tx_id(next_tx_id_.fetch_add(1, std::memory_order_acq_rel));
    const mvcc::TxBegin registered = tm->begin();
    tx_id = registered.tx_id;
    start_ts = registered.start_ts;
  } else {
    tx_id = next_tx_id_.fetch_add(1, std::memory_order_acq_rel);
  }
  if (!read_only && !bulk) {
    if (auto st = append_marker(WalRecordType::Begin, tx_id); !st) {
      mvcc_abort(tx_id);
      return fail(std::move(st).error());
    }
  }
  insert_tx(std::make_shared<TxState>(tx_id, read_only, bulk, start_ts));
  if (!read_only) active_writers_.fetch_add(1, std::memory_order_acq_rel);
  return tx_id;
}

Status SingleFileDb::rollback() {
  auto tx = take_tx();
  if (!tx) return fail(DbError::no_transaction());
  if (tx->read_only) {
    mvcc_abort(tx->tx_id);
    return {};
  }
  active_writers_.fetch_sub(1, std::memory_order_acq_rel);
  mvcc_abort(tx->tx_id);
  // A bulk transaction has nothing in the WAL. A write transaction's records stay there;
  // recovery drops them because no Commit record follows.
  if (tx->bulk) return {};
  return append_marker(WalRecordType::Rollback, tx->tx_id);
}

Status SingleFileDb::log_tx_record(TxState& tx, WalRecordType type, std::span<const uint8_t> payload) {
  // A payload the frame's length field cannot describe could never fit a WAL region.
  if (payload.size() > WalRecord::kMaxPayload) return fail(DbError::wal_buffer_full());
  std::lock_guard tl(tx.mu);
  const size_t mark = tx.record_buffer.size();
  WalRecord::encode_frame_into(type, tx.tx_id, payload, tx.record_buffer);
  if (tx.bulk) return {};
  const std::span<const uint8_t> frame(tx.record_buffer.data() + mark, tx.record_buffer.size() - mark);
  Result<uint64_t> appended = [&] {
    std::lock_guard fl(file_mu_);
    std::lock_guard wl(wal_mu_);
    return wal_.append_frames(frame, pager_);
  }();
  if (!appended) {
    tx.record_buffer.resize(mark);
    return fail(std::move(appended).error());
  }
  return {};
}

TxGuard::~TxGuard() {
  if (!armed_) return;
  armed_ = false;
  auto tx = db_->current_tx();
  if (tx && tx->tx_id == tx_id_) (void)db_->rollback();
}

Result<std::optional<CommitToken>> TxGuard::commit() {
  armed_ = false;
  return db_->commit();
}

}  // namespace zentoq
