// The engine's side of the primary role: the primary's log made at the end of open,
// every committed write transaction appended to it inside commit, and the primary's
// operations (status, retention, progress reports, promotion, transport documents).
//
// Lock order: engine commit, file, WAL and header locks; then the sidecar mutex and the
// primary's state mutex, which PrimaryReplication takes itself.
#include <algorithm>
#include <utility>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/commit_pipeline.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/primary_log.h"
#include "platform/fault.h"

#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"
#include "replication/transport.h"
#include "util/saturating.h"

namespace zentoq {

namespace {

DbError not_primary() { return DbError::invalid_replication_state("database is not opened in primary role"); }

}  // namespace

// A read-only handle has no log: opening one would make the sidecar, take its lock (which
// refuses the file's writable primary in another process, and this handle beside one)
// and repair or rebind its manifest, where a read-only handle writes nothing and holds
// nothing a writer waits for. It reads the file as any read-only handle does.
std::optional<replication::PrimaryOptions> SingleFileDb::primary_options_for(const SingleFileOpenOptions& o) {
  if (o.replication_role != ReplicationRole::Primary || o.read_only) return std::nullopt;
  replication::PrimaryOptions p;
  p.sidecar_path = o.replication_sidecar_path;
  p.segment_max_bytes = o.replication_segment_max_bytes;
  p.retention_min_entries = o.replication_retention_min_entries;
  p.retention_min_ms = o.replication_retention_min_ms;
  p.sync = o.sync_mode == SyncMode::Full ? replication::LogSync::Full : replication::LogSync::Relaxed;
  return p;
}

Status SingleFileDb::open_replication(std::span<const CommittedTx> recovered) {
  if (!settings_->primary) return {};
  // The log belongs to this file: another one opened on its sidecar is refused.
  replication::PrimaryOptions options = *settings_->primary;
  ZQ_TRY_ASSIGN(options.database, replication::database_file_id(settings_->located));
  // The first transaction id the file has not handed out, by page 0 and the replayed WAL.
  uint64_t next = next_tx_id();
  for (const CommittedTx& tx : recovered) next = std::max(next, saturating_add(tx.tx_id, 1));
  options.next_tx_id = next;
  ZQ_TRY_ASSIGN(primary_, replication::PrimaryReplication::open(settings_->located, options));
  // The off sync mode's order: the WAL pages and page 0 reach the file before any frame
  // reaches a segment. The log calls it inside an append, which runs under the file,
  // WAL and header locks.
  if (settings_->sync_mode == SyncMode::Off) {
    primary_->set_before_segment_write([log = log_.get()]()
                                           NO_THREAD_SAFETY_ANALYSIS { return log->write_wal_and_header(); });
  }
  // A new sidecar starts the log here: what the file held before is not in it.
  if (primary_->created_sidecar()) return {};

  // Catch-up: the recovered transactions after the newest one the log holds (all of
  // them when it holds none: a checkpoint folded the last logged one, and never folds
  // an unlogged one). Transactions of name definitions alone are never logged.
  std::vector<CommitPipeline::UnloggedCommit> wal;
  for (const CommittedTx& tx : recovered) {
    size_t records = 0;
    size_t definitions = 0;
    CommitPipeline::UnloggedCommit c{tx.tx_id, {}};
    tx.for_each_record([&](const WalFrame& r) {
      ++records;
      definitions += r.type == WalRecordType::DefineLabel || r.type == WalRecordType::DefineEtype ||
                     r.type == WalRecordType::DefinePropkey;
      WalRecord::encode_frame_into(r.type, tx.tx_id, r.payload, c.batch);
    });
    if (records != 0 && definitions == records) continue;
    wal.push_back(std::move(c));
  }
  if (wal.empty()) return {};
  std::vector<replication::PrimaryReplication::CommitRef> refs;
  refs.reserve(wal.size());
  for (const CommitPipeline::UnloggedCommit& c : wal) refs.push_back({c.tx_id, c.batch});
  ZQ_TRY_ASSIGN(std::optional<size_t> last, primary_->last_logged_of(refs));
  const size_t from = last ? *last + 1 : 0;
  if (from == wal.size()) return {};

  MutexLock cl(commits_->commit_mu());
  MutexLock fl(log_->file_mu);
  MutexLock wl(log_->wal_mu);
  WriterLock hl(log_->header_mu);
  for (size_t i = from; i < wal.size(); ++i) commits_->unlogged().push_back(std::move(wal[i]));
  platform::crash_point("replication.catch_up.before_append");
  ZQ_TRY(PrimaryLog::log_unlogged(*this));
  return {};
}

Result<std::optional<CommitToken>> SingleFileDb::PrimaryLog::log_unlogged(SingleFileDb& db) {
  std::optional<CommitToken> last;
  std::deque<CommitPipeline::UnloggedCommit>& unlogged = db.commits_->unlogged();
  while (!unlogged.empty()) {
    CommitPipeline::UnloggedCommit& c = unlogged.front();
    bool queued = false;
    auto t = db.primary_->append_commit(c.tx_id, std::move(c.batch), &queued);
    if (!t) {
      // A frame in the file or the store's queue owns its index and reaches the file
      // with the store's next write. A fenced primary is no longer the source.
      if (queued) unlogged.pop_front();
      if (db.primary_->fenced()) unlogged.clear();
      return fail(std::move(t).error());
    }
    unlogged.pop_front();
    last = *t;
  }
  return last;
}

std::optional<CommitToken> SingleFileDb::PrimaryLog::log_commit(SingleFileDb& db, uint64_t tx_id,
                                                                std::vector<uint8_t> batch, Status& durable) {
  // commit() queued the transaction's entry before its Commit record: taking the batch
  // cannot fail.
  db.commits_->unlogged().back().batch = std::move(batch);
  // The file may not hold the transaction yet: it waits for a write that puts it there.
  if (!durable) return std::nullopt;
  auto logged = log_unlogged(db);
  if (!logged) {
    durable = fail(std::move(logged).error());
    return std::nullopt;
  }
  return *logged;
}

Status SingleFileDb::PrimaryLog::log_unlogged_written(SingleFileDb& db) {
  if (db.commits_->unlogged().empty()) return {};
  // The off mode writes the WAL pages and page 0 before every segment write itself.
  if (db.settings_->sync_mode != SyncMode::Off) {
    ZQ_TRY(db.log_->write_wal_and_header());
    if (db.settings_->sync_mode == SyncMode::Full) ZQ_TRY(db.log_->sync());
  }
  ZQ_TRY(log_unlogged(db));
  return {};
}

Status SingleFileDb::PrimaryLog::write_log_before_fold(SingleFileDb& db) {
  if (!db.primary_) return {};
  ZQ_TRY(log_unlogged_written(db));
  // Queued frames live in memory only, and the WAL is about to lose their transactions.
  return db.primary_->flush_segment(db.settings_->sync_mode == SyncMode::Full);
}

Status SingleFileDb::refuse_unloggable(const TxState& tx, uint64_t batch_len) {
  if (!primary_) return {};
  Status ok = primary_->precheck(batch_len);
  if (ok) return {};
  mvcc_abort(tx.tx_id);
  // Its records in the WAL have no Commit record, so recovery drops them; the marker
  // only saves that work.
  if (!tx.bulk && tx.begin_logged.load(std::memory_order_acquire))
    (void)append_marker(WalRecordType::Rollback, tx.tx_id);
  return ok;
}

template <typename F>
auto SingleFileDb::with_log_current(F&& f) -> decltype(f()) {
  MutexLock cl(commits_->commit_mu());
  MutexLock fl(log_->file_mu);
  MutexLock wl(log_->wal_mu);
  WriterLock hl(log_->header_mu);
  ZQ_TRY(PrimaryLog::log_unlogged_written(*this));
  return f();
}

Status SingleFileDb::close_replication(bool file_written) {
  if (!primary_) return {};
  Status st;
  if (file_written) {
    st = with_log_current([&] { return primary_->flush_segment(); });
  } else if (settings_->sync_mode == SyncMode::Off) {
    primary_->abandon_queue();
  }
  drop_replication();
  return st;
}

void SingleFileDb::drop_replication() {
  if (!primary_) return;
  // Dropped without close, the off mode loses the WAL pages not yet written: the frames
  // of those transactions must not reach the log either.
  if (settings_->sync_mode == SyncMode::Off) primary_->abandon_queue();
  primary_->set_before_segment_write({});
  primary_.reset();
}

std::optional<replication::PrimaryReplicationStatus> SingleFileDb::primary_replication_status() const {
  if (!primary_) return std::nullopt;
  return primary_->status();
}

Result<uint64_t> SingleFileDb::primary_promote_to_next_epoch() {
  if (!primary_) return fail(not_primary());
  return with_log_current([&] { return primary_->promote_to_next_epoch(); });
}

Result<std::pair<uint64_t, uint64_t>> SingleFileDb::primary_run_retention() {
  if (!primary_) return fail(not_primary());
  return with_log_current([&] { return primary_->run_retention(); });
}

Status SingleFileDb::primary_report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                                     uint64_t applied_log_index) {
  if (!primary_) return fail(not_primary());
  return with_log_current([&] { return primary_->report_replica_progress(replica_id, epoch, applied_log_index); });
}

Result<std::string> SingleFileDb::export_replication_log_transport_json(std::optional<std::string_view> cursor,
                                                                        uint64_t max_frames, uint64_t max_bytes,
                                                                        bool include_payload) {
  if (!primary_) return fail(not_primary());
  ZQ_TRY(with_log_current([&] { return primary_->flush_segment(); }));
  return replication::log_page_json(primary_->sidecar_path(), cursor, max_frames, max_bytes, include_payload);
}

Result<std::string> SingleFileDb::export_replication_snapshot_transport_json(bool include_data) {
  if (!primary_) return fail(not_primary());
  // The copy is of the file the engine has open (the name it was opened under may lead
  // elsewhere by now), made as a backup's is: under the run lock, so that no checkpoint
  // (the engine's own checkpoint thread included) or vacuum places an image over pages
  // not read yet or cuts the file under the read, and under the commit and file locks,
  // with the WAL and page 0 written out first (commits of sync mode off are in memory
  // until then): the file then holds exactly the transactions the status's head counts.
  MutexLock run(checkpoint_->run_mu);
  return with_log_current([&]() -> Result<std::string> {
    log_->file_mu.assert_held();  // as with_log_current holds them, for the analysis
    log_->wal_mu.assert_held();
    log_->header_mu.assert_reader_held();
    if (!settings_->read_only) ZQ_TRY(log_->write_wal_and_header());
    return replication::snapshot_json(log_->pager().file(), settings_->located, primary_->status(), include_data);
  });
}

}  // namespace zentoq
