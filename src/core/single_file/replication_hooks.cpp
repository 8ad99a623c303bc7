// The engine's side of the primary role: the primary's log made at the end of open,
// every committed write transaction appended to it inside commit, and the primary's
// operations (status, retention, progress reports, promotion, transport documents).
//
// Lock order: engine commit, file, WAL and header locks; then the sidecar mutex and the
// primary's state mutex, which PrimaryReplication takes itself.
#include <utility>

#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"
#include "replication/transport.h"

namespace zentoq {

namespace {

DbError not_primary() { return DbError::invalid_replication_state("database is not opened in primary role"); }

}  // namespace

std::optional<replication::PrimaryOptions> SingleFileDb::primary_options_for(const SingleFileOpenOptions& o) {
  if (o.replication_role != ReplicationRole::Primary) return std::nullopt;
  replication::PrimaryOptions p;
  p.sidecar_path = o.replication_sidecar_path;
  p.segment_max_bytes = o.replication_segment_max_bytes;
  p.retention_min_entries = o.replication_retention_min_entries;
  p.retention_min_ms = o.replication_retention_min_ms;
  p.sync = o.sync_mode == SyncMode::Full ? replication::LogSync::Full : replication::LogSync::Relaxed;
  return p;
}

Status SingleFileDb::open_replication(std::vector<CommittedTx> recovered) {
  (void)recovered;
  if (!primary_options_) return {};
  ZQ_TRY_ASSIGN(primary_, replication::PrimaryReplication::open(db_path_, *primary_options_));
  return {};
}

std::optional<CommitToken> SingleFileDb::log_commit(uint64_t tx_id, std::vector<uint8_t> batch, Status& durable) {
  auto appended = primary_->append_commit(tx_id, std::move(batch));
  if (!appended) {
    if (durable) durable = fail(std::move(appended).error());
    return std::nullopt;
  }
  return CommitToken{appended->epoch, appended->log_index};
}

std::optional<replication::PrimaryReplicationStatus> SingleFileDb::primary_replication_status() const {
  if (!primary_) return std::nullopt;
  return primary_->status();
}

Result<uint64_t> SingleFileDb::primary_promote_to_next_epoch() {
  if (!primary_) return fail(not_primary());
  return primary_->promote_to_next_epoch();
}

Result<std::pair<uint64_t, uint64_t>> SingleFileDb::primary_run_retention() {
  if (!primary_) return fail(not_primary());
  return primary_->run_retention();
}

Status SingleFileDb::primary_report_replica_progress(const std::string& replica_id, uint64_t epoch,
                                                     uint64_t applied_log_index) {
  if (!primary_) return fail(not_primary());
  return primary_->report_replica_progress(replica_id, epoch, applied_log_index);
}

Result<std::string> SingleFileDb::export_replication_log_transport_json(std::optional<std::string_view> cursor,
                                                                        uint64_t max_frames, uint64_t max_bytes,
                                                                        bool include_payload) {
  if (!primary_) return fail(not_primary());
  ZQ_TRY(primary_->flush_segment());
  return replication::log_page_json(primary_->sidecar_path(), cursor, max_frames, max_bytes, include_payload);
}

Result<std::string> SingleFileDb::export_replication_snapshot_transport_json(bool include_data) {
  if (!primary_) return fail(not_primary());
  return replication::snapshot_json(db_path_, primary_->status(), include_data);
}

}  // namespace zentoq
