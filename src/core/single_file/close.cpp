// SingleFileDb::close: the last operation on an engine.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/log_file.h"
#include "core/single_file/single_file_db.h"
#include "util/text_format.h"

namespace zentoq {

Status SingleFileDb::close_file(std::unique_ptr<SingleFileDb> db, std::optional<double> checkpoint_threshold) {
  if (!db) return {};
  // An error of the checkpoint step (a threshold that is not finite, a checkpoint that
  // fails or is refused) is the close's, but the WAL is still written out and synced
  // below: the engine is gone after this call, and commits made in sync mode off, or
  // still awaiting a group flush, are only in its memory. A failed checkpoint leaves
  // page 0 naming the old image or, installed, an empty WAL whose stale bytes the next
  // writer zeroes: either way the flush is what a close without a checkpoint does.
  Status checkpointed;
  if (checkpoint_threshold && !std::isfinite(*checkpoint_threshold)) {
    checkpointed = fail(DbError::internal(
        fmt::format("invalid close checkpoint threshold: {}", text::float_display(*checkpoint_threshold))));
  }
  // The collector wakes from its sleep at once when asked to stop.
  if (db->mvcc_) db->mvcc_->stop_gc_thread();
  // A checkpoint the automatic checkpoint thread is running ends first (done or failed,
  // as it would have in a commit); writers waiting for WAL room stop waiting.
  db->checkpoint_->stop_thread();
  // The threshold is clamped to [0, 1]: above 1 only a full region qualifies, below 0
  // every close checkpoints.
  if (checkpointed && checkpoint_threshold && !db->settings_->read_only &&
      db->should_checkpoint(std::clamp(*checkpoint_threshold, 0.0, 1.0))) {
    checkpointed = db->checkpoint();
  }

  // A read-only engine never writes its file: its WAL pages (an interrupted background
  // checkpoint folded in memory) and its header stay as they are on disk.
  if (db->settings_->read_only) return checkpointed;
  Status flushed = db->flush_for_close();
  // The primary's log is finished once the file holds every transaction it logs.
  Status logged = db->close_replication(flushed.has_value());
  if (!checkpointed) return checkpointed;
  return flushed ? logged : flushed;
}

Status SingleFileDb::write_out() {
  if (settings_->read_only) return {};
  MutexLock fl(log_->file_mu);
  MutexLock wl(log_->wal_mu);
  ZQ_TRY(log_->flush_wal());
  WriterLock hl(log_->header_mu);
  log_->take_positions(next_node_id(), next_tx_id());
  return log_->write_header_page();
}

Status SingleFileDb::flush_for_close() {
  if (settings_->read_only) return {};
  MutexLock fl(log_->file_mu);
  MutexLock wl(log_->wal_mu);
  ZQ_TRY(log_->flush_wal());
  // The WAL is made durable before page 0 is written, so that page 0 records it as
  // synced: in sync modes other than "full" an open after a later power cut then refuses
  // damage below this head rather than cut it as an unsynced tail. Page 0 is written,
  // and synced, only when its bytes change.
  ZQ_TRY(log_->sync_data());
  WriterLock hl(log_->header_mu);
  log_->take_positions(next_node_id(), next_tx_id());
  return log_->write_synced_position();
}

}  // namespace zentoq
