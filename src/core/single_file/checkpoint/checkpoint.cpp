// SingleFileDb::checkpoint, the blocking checkpoint: the whole graph into a new snapshot
// image, the header pointed at it, the WAL and the delta emptied. Also the snapshot
// reload and the automatic checkpoint that commit starts.
//
// Order of durable steps (a crash between any two leaves a file that opens with every
// committed transaction):
//   1. the image is written into pages no image named by page 0 uses, and synced;
//   2. page 0 is written naming the new image with an empty WAL, and synced;
//   3. the file is cut back to the end of the new image.
// Until 2 is durable, page 0 names the old image and the old WAL, both intact. Memory
// (header, WAL positions, snapshot, delta) changes only after 2 succeeded, so every
// failure leaves the engine as it was.
//
// From the start of the collection until the delta is replaced, no transaction begins,
// commits or defines a name, and no record reaches the WAL: the commit gate is closed
// and the commit and file locks are held.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/checkpoint/crash_points.h"

namespace zentoq {

namespace crash = checkpoint_crash_points;

Status SingleFileDb::checkpoint() {
  if (read_only_) return fail(DbError::read_only());
  if (open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  std::lock_guard run(checkpoint_run_mu_);
  CommitGate::Closed quiet(commit_gate_);
  // Now exact: no transaction is between its WAL records and the map.
  if (open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  MutexLock cl(commit_mu_);
  std::lock_guard fl(file_mu_);

  Checkpointer c{*this};
  ZQ_TRY_ASSIGN(SnapshotBuildInput input, collect_checkpoint_data());
  ZQ_TRY_ASSIGN(auto built, c.build(std::move(input)));
  ZQ_TRY_ASSIGN(auto image, c.write_locked(std::move(built)));
  {
    std::lock_guard wl(wal_mu_);
    std::unique_lock hl(header_mu_);
    DbHeader next = header_;
    c.point_at(next, image);
    next.wal_head = next.wal_tail = next.wal_primary_head = 0;
    next.wal_secondary_head = wal_.secondary_start();
    next.active_wal_region = 0;
    next.checkpoint_in_progress = 0;
    if (auto st = c.write_header_locked(next, crash::kAfterHeaderWrite, crash::kAfterHeaderSync); !st) {
      unconfirmed_image_ = image.pages;
      return st;
    }
    header_ = next;
    unconfirmed_image_.reset();
    // What the dropped pages held is in the image.
    wal_.drop_dirty_pages();
    wal_.reset_positions();
  }
  c.trim_locked(c.install(image, {}));
  return {};
}

Status SingleFileDb::reload_snapshot() {
  std::lock_guard fl(file_mu_);
  std::shared_lock hl(header_mu_);
  std::shared_ptr<const Snapshot> snap;
  if (header_.snapshot_page_count != 0) {
    ZQ_TRY_ASSIGN(snap, Checkpointer{*this}.parse_locked(header_.snapshot_start_page));
  }
  std::unique_lock sl(snapshot_mu_);
  snapshot_ = std::move(snap);
  return {};
}

bool SingleFileDb::is_checkpoint_running() const {
  MutexLock lk(checkpoint_mu_);
  return checkpoint_state_ != CheckpointState::Idle;
}

void SingleFileDb::checkpoint_if_due() {
  if (!auto_checkpoint_ || !should_checkpoint(checkpoint_threshold_) || is_checkpoint_running()) return;
  Status st = background_checkpoint_ ? background_checkpoint() : checkpoint();
  if (!st) std::fputs(fmt::format("Warning: Auto-checkpoint failed: {}\n", st.error().to_string()).c_str(), stderr);
}

}  // namespace zentoq
