// SingleFileDb::checkpoint, the blocking checkpoint: the whole graph into a new snapshot
// image, the header pointed at it, the WAL and the delta emptied. Also the snapshot
// reload and the automatic checkpoint that commit asks for: run in the committing
// thread when it is the blocking one, on the engine's checkpoint thread when it is the
// background one.
//
// Order of durable steps (a crash between any two leaves a file that opens with every
// committed transaction):
//   1. the image is written into pages no image named by page 0 uses, and synced;
//   2. page 0 is written naming the new image with an empty WAL, and synced;
//   3. the WAL bytes the old records took are zeroed and synced (stale frames there
//      would be replayed after a power cut that keeps a later commit's page 0 but not
//      its WAL pages);
//   4. the file is cut back to the end of the new image.
// Until 2 is durable, page 0 names the old image and the old WAL, both intact. Memory
// (header, WAL positions, snapshot, delta) changes only after 2 succeeded, so every
// failure leaves the engine as it was.
//
// From the start of the collection until the delta is replaced, no transaction begins,
// commits or defines a name, and no record reaches the WAL: the commit gate is closed
// and the commit and file locks are held.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/db_stats.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/primary_log.h"
#include "platform/system.h"
#include "util/saturating.h"

namespace zentoq {

Status SingleFileDb::checkpoint() {
  if (settings_->read_only) return fail(DbError::read_only());
  return Checkpointer{*this}.run_blocking();
}

Status SingleFileDb::with_file_still(FunctionRef<Status(const platform::File& file)> step) {
  if (settings_->read_only) {
    // Nothing of a read-only engine writes or replaces its file; the lock only guards
    // the pager it is reached through.
    MutexLock fl(log_->file_mu);
    return step(log_->pager().file());
  }
  MutexLock run(checkpoint_->run_mu);
  MutexLock fl(log_->file_mu);
  return step(log_->pager().file());
}

Status SingleFileDb::Checkpointer::run_blocking() {
  if (db.open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  // Also waits for a running background checkpoint to end.
  MutexLock run(db.checkpoint_->run_mu);
  CommitGate::Closed quiet(db.checkpoint_->gate);
  // Now exact: no transaction is between its WAL records and the map.
  if (db.open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  MutexLock cl(db.commits_->commit_mu());
  MutexLock fl(db.log_->file_mu);
  {
    // A transaction the primary's log lacks is never folded out of the WAL.
    MutexLock wl(db.log_->wal_mu);
    WriterLock hl(db.log_->header_mu);
    ZQ_TRY(PrimaryLog::write_log_before_fold(db));
  }
  // Every blocking fold (checkpoint, optimize, the open's fold) that succeeds ends the
  // automatic checkpoint's wait after a failure and forgets its warning.
  Status st = fold_locked();
  if (st) db.checkpoint_->note_success();
  return st;
}

Status SingleFileDb::Checkpointer::fold_locked() {
  // Runs at once, under the locks the caller took.
  ZQ_TRY_ASSIGN(auto image, checkpoint::resources_as_errors([&]() NO_THREAD_SAFETY_ANALYSIS -> Result<Written> {
                  ZQ_TRY_ASSIGN(SnapshotRuns input, db.collect_checkpoint_data());
                  ZQ_TRY_ASSIGN(auto built, build(std::move(input)));
                  return write_locked(std::move(built));
                }));
  Status zeroed;
  {
    MutexLock wl(db.log_->wal_mu);
    WriterLock hl(db.log_->header_mu);
    DbHeader next = db.log_->header();
    point_at(next, image);
    // Every WAL field as an empty primary region has them, so that the next open and
    // the next commit agree on where records go.
    next.wal_head = next.wal_tail = next.wal_primary_head = 0;
    next.wal_secondary_head = db.log_->wal().secondary_start();
    next.active_wal_region = 0;
    next.checkpoint_in_progress = 0;
    if (auto st = write_header_locked(next, points.header_write, points.header_sync); !st) {
      db.log_->add_unconfirmed_image(image.pages);
      return st;
    }
    db.log_->set_header(next);
    db.log_->confirm_image();
    // What the dropped pages held is in the image.
    db.log_->wal().drop_dirty_pages();
    db.log_->wal().reset_positions();
    zeroed = zero_stale_wal_locked();
  }
  trim_locked(install(image, {}));
  installed = true;
  // The checkpoint is durable either way; the marks stay for the next one to retry.
  return zeroed;
}

Status SingleFileDb::reload_snapshot() {
  MutexLock fl(log_->file_mu);
  ReaderLock hl(log_->header_mu);
  std::shared_ptr<const Snapshot> snap;
  if (log_->header().snapshot_page_count != 0) {
    Checkpointer c{*this};
    c.db.log_->file_mu.assert_held();  // as log_->file_mu, for the analysis
    ZQ_TRY_ASSIGN(snap, c.parse_locked(log_->header().snapshot_start_page));
  }
  {
    WriterLock sl(snapshot_mu_);
    replace_snapshot(std::move(snap));
  }
  return reload_vector_stores();
}

bool SingleFileDb::is_checkpoint_running() const { return checkpoint_->state() != CheckpointState::Idle; }

void SingleFileDb::checkpoint_if_due() {
  if (!settings_->auto_checkpoint || settings_->read_only) return;
  // The blocking checkpoint runs in the caller's thread, with nothing open beside it.
  if (!settings_->background_checkpoint) return run_auto_checkpoint();
  // The background one on the engine's checkpoint thread: the caller only wakes it,
  // when the same tests as the thread's own find it due.
  if (!auto_checkpoint_fill()) return;
  if (!checkpoint_->request_run([this] { run_auto_checkpoint(); })) run_auto_checkpoint();
}

uint64_t SingleFileDb::checkpoints_ended() const { return checkpoint_->runs_ended(); }

bool SingleFileDb::await_wal_room(uint64_t own_bytes, uint64_t seen_ends) {
  if (settings_->read_only) return false;
  {
    // A transaction whose records the secondary region cannot take is not carried over
    // by a checkpoint's switch: none can make room while it is open.
    MutexLock wl(log_->wal_mu);
    if (saturating_add(own_bytes, 2 * WalRecord::frame_size(0)) > log_->wal().secondary_size()) return false;
  }
  // A region full enough for the automatic background checkpoint gets one on its way
  // first. (The blocking one cannot run while the writer's transaction is open.)
  if (settings_->background_checkpoint) checkpoint_if_due();
  return checkpoint_->await_checkpoint(seen_ends);
}

uint64_t SingleFileDb::graph_entries() const {
  uint64_t entries = 0;
  {
    ReaderLock dl(delta_mu_);
    entries = delta_.created_nodes().size();
  }
  ReaderLock sl(snapshot_mu_);
  if (snapshot_) entries += snapshot_->node_count() + snapshot_->edge_count();
  return entries;
}

std::optional<double> SingleFileDb::secondary_fill() const {
  MutexLock wl(log_->wal_mu);
  if (!log_->wal().secondary_active()) return std::nullopt;
  return wal_fill(log_->wal());
}

void SingleFileDb::pace_commit() {
  // Before the run has noted its switch, the switch may still hold the WAL lock.
  if (settings_->read_only || !checkpoint_->pacing()) return;
  if (const std::optional<double> fill = secondary_fill()) checkpoint_->pace(*fill, platform::monotonic_ns());
}

void SingleFileDb::TEST_await_auto_checkpoint() const { checkpoint_->await_thread_idle(); }

void SingleFileDb::TEST_expect_checkpoint_ns(uint64_t ns) { checkpoint_->TEST_expect_run_ns(ns); }

std::optional<double> SingleFileDb::auto_checkpoint_fill() const {
  double fill = 0;
  {
    MutexLock wl(log_->wal_mu);
    fill = wal_fill(log_->wal());
  }
  if (fill < settings_->checkpoint_threshold || is_checkpoint_running()) return std::nullopt;
  if (!checkpoint_->auto_retry_due(fill, platform::monotonic_ns())) return std::nullopt;
  return fill;
}

void SingleFileDb::run_auto_checkpoint() {
  const std::optional<double> due = auto_checkpoint_fill();
  if (!due) return;
  const double fill = *due;
  Status st = settings_->background_checkpoint ? background_checkpoint() : checkpoint();
  if (st) return;  // the checkpoint noted its success
  std::string text = st.error().to_string();
  const size_t cause = std::max<size_t>(std::hash<std::string>{}(text), 1);
  // A transaction still open refuses the blocking checkpoint before it does any work:
  // the next commit, perhaps that transaction's own, tries again.
  if (st.error().kind() == DbErrorKind::TransactionInProgress) {
    text += "; commits go on in the WAL, and the next commit tries again";
  } else {
    const double next = checkpoint_->note_auto_failure(fill, platform::monotonic_ns());
    text += fmt::format(
        "; commits go on in the WAL, and the automatic checkpoint is tried again at {}% WAL use or in {} s",
        static_cast<int>(std::ceil(std::min(next, 1.0) * 100)), CheckpointControl::kRetryAfterNs / 1'000'000'000);
  }
  if (!checkpoint_->note_failure(cause)) return;
  std::fputs(fmt::format("Warning: Auto-checkpoint failed: {}\n", text).c_str(), stderr);
}

}  // namespace zentoq
