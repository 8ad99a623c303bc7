// Per-thread transactions: begin, rollback, the thread-to-transaction map, the WAL
// logging that every writer shares, and TxGuard.
#include <algorithm>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/single_file_db.h"
#include "core/single_file/transaction_table.h"
#include "platform/system.h"
#include "util/saturating.h"

namespace zentoq {

std::shared_ptr<TxState> SingleFileDb::current_tx() const { return transactions_->find(platform::thread_token()); }

Result<WriteTx> SingleFileDb::require_write_tx() const {
  auto tx = current_tx();
  if (!tx) return fail(DbError::no_transaction());
  if (tx->read_only) return fail(DbError::read_only());
  return WriteTx{tx->tx_id, std::move(tx)};
}

size_t SingleFileDb::open_transaction_count() const { return transactions_->size(); }

uint64_t SingleFileDb::next_tx_id() const { return transactions_->next_id(); }

uint64_t SingleFileDb::TEST_active_writers() const { return transactions_->active_writers(); }

void SingleFileDb::insert_tx(std::shared_ptr<TxState> tx) {
  transactions_->insert(platform::thread_token(), std::move(tx));
}

std::shared_ptr<TxState> SingleFileDb::take_tx() { return transactions_->take(platform::thread_token()); }

Status SingleFileDb::append_marker(WalRecordType type, uint64_t tx_id) {
  MutexLock fl(log_->file_mu);
  MutexLock wl(log_->wal_mu);
  ZQ_TRY(log_->append_record(type, tx_id, {}));
  return {};
}

Result<uint64_t> SingleFileDb::do_begin(bool read_only, bool bulk) {
  if (!read_only && settings_->read_only) return fail(DbError::read_only());
  if (bulk) {
    if (read_only) return fail(DbError::read_only());
    if (settings_->mvcc_enabled) return fail(DbError::internal("bulk load requires MVCC disabled"));
  }
  if (transactions_->contains(platform::thread_token())) return fail(DbError::transaction_in_progress());
  // With the WAL region nearly full the automatic checkpoint is tried here too, as at
  // commit: transactions that roll back never commit, and would otherwise fill the WAL
  // until every write fails. Only while no transaction is open, when it can run.
  constexpr double kNearlyFull = 0.9;
  if (!read_only && settings_->auto_checkpoint && open_transaction_count() == 0 && should_checkpoint(kNearlyFull)) {
    checkpoint_if_due();
  }
  // The map entry appears as one step to a checkpoint (checkpoint/commit_gate.h).
  CommitGate::Pass pass(checkpoint_->gate);
  // Ids are used up even by transactions that roll back or only read. The engine's
  // counter is the one source of ids (names committed on their own draw from it too), so
  // with MVCC the manager is raised to the drawn id before it registers the transaction.
  // The draw happens under the manager's lock, so concurrent begins register in the
  // order of their ids.
  uint64_t tx_id = 0;
  uint64_t start_ts = 0;
  if (mvcc_) {
    auto tm = mvcc_->tx_manager().lock();
    ZQ_TRY_ASSIGN(const uint64_t drawn, transactions_->draw_id());
    tm->raise_next_tx_id(drawn);
    const mvcc::TxBegin registered = tm->begin();
    tx_id = registered.tx_id;
    start_ts = registered.start_ts;
  } else {
    ZQ_TRY_ASSIGN(tx_id, transactions_->draw_id());
  }
  // The Begin record waits for the first write (log_tx_record).
  watch_thread_exit();
  insert_tx(std::make_shared<TxState>(tx_id, read_only, bulk, start_ts));
  if (!read_only) transactions_->writer_began();
  return tx_id;
}

Status SingleFileDb::rollback() {
  auto tx = take_tx();
  if (!tx) return fail(DbError::no_transaction());
  return end_rolled_back(std::move(tx));
}

Status SingleFileDb::end_rolled_back(std::shared_ptr<TxState> tx) {
  if (tx->read_only) {
    mvcc_abort(tx->tx_id);
    return {};
  }
  transactions_->writer_ended();
  mvcc_abort(tx->tx_id);
  // A bulk transaction has nothing in the WAL, nor has one that wrote nothing. A write
  // transaction's records stay there; recovery drops them because no Commit record
  // follows, so the Rollback marker only saves that work: a full WAL does not fail the
  // rollback.
  if (tx->bulk || !tx->begin_logged.load(std::memory_order_acquire)) return {};
  Status marked = append_marker(WalRecordType::Rollback, tx->tx_id);
  if (!marked && marked.error().kind() == DbErrorKind::WalBufferFull) return {};
  return marked;
}

DbError SingleFileDb::oversized_record(uint64_t payload_len) {
  MutexLock wl(log_->wal_mu);
  return log_->wal_full_error(saturating_add(payload_len, WalRecord::frame_size(0)), true);
}

uint64_t SingleFileDb::own_logged_bytes() const {
  auto tx = current_tx();
  if (!tx || tx->read_only || tx->bulk) return 0;
  MutexLock tl(tx->mu);
  return tx->record_buffer.size();
}

uint64_t SingleFileDb::commit_room() const {
  return WalRecord::frame_size(0) * std::max<uint64_t>(1, transactions_->active_writers());
}

Status SingleFileDb::log_tx_record(TxState& tx, WalRecordType type, std::span<const uint8_t> payload) {
  // A payload the frame's length field cannot describe could never fit a WAL region.
  if (payload.size() > WalRecord::kMaxPayload) return fail(oversized_record(payload.size()));
  MutexLock tl(tx.mu);
  // The change this record stands for comes after the staged edge batches.
  tx.fold_staged_edges();
  const size_t mark = tx.record_buffer.size();
  WalRecord::encode_frame_into(type, tx.tx_id, payload, tx.record_buffer);
  return append_tx_frames(tx, mark);
}

Status SingleFileDb::append_tx_frames(TxState& tx, size_t mark) {
  if (tx.bulk) return {};
  const std::span<const uint8_t> frame(tx.record_buffer.data() + mark, tx.record_buffer.size() - mark);
  // The first record goes in one append with the transaction's Begin record, so a
  // checkpoint sees both or neither.
  std::vector<uint8_t> first;
  if (!tx.begin_logged.load(std::memory_order_relaxed)) {
    WalRecord::encode_frame_into(WalRecordType::Begin, tx.tx_id, {}, first);
    first.insert(first.end(), frame.begin(), frame.end());
  }
  // Read here: the lock analysis does not carry tx.mu into the lambda.
  const uint64_t buffered = tx.record_buffer.size();
  // The record must leave room for the Commit record of every open write transaction,
  // this one's included: a write that fails leaves the transaction as it was, and its
  // commit can still log the writes that succeeded.
  const uint64_t keep_free = commit_room();
  auto append = [&]() -> Result<uint64_t> {
    MutexLock fl(log_->file_mu);
    MutexLock wl(log_->wal_mu);
    auto r = log_->append_frames(first.empty() ? frame : std::span<const uint8_t>(first), keep_free);
    if (!r && r.error().kind() == DbErrorKind::WalBufferFull) return fail(log_->wal_full_error(buffered, true));
    return r;
  };
  // A region full only until a background checkpoint on its way empties it: the record
  // waits for that checkpoint (with the file and WAL locks released) and goes in after.
  Result<uint64_t> appended = retry_for_wal_room(buffered, append);
  if (!appended) {
    tx.record_buffer.resize(mark);
    return fail(std::move(appended).error());
  }
  tx.begin_logged.store(true, std::memory_order_release);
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
