// SingleFileDb::background_checkpoint: a new snapshot image while transactions go on
// writing into the secondary WAL region. The automatic one runs on the engine's
// checkpoint thread (checkpoint_control.h), which commits only wake.
//
//   Idle -> Running:     switch. Records of transactions open at the switch are copied
//                        to the start of the secondary region, which becomes active;
//                        page 0 says active_wal_region 1, checkpoint_in_progress 1.
//   Running:             collect, build, write and read back the image (no engine lock
//                        is held across this: the collection works on a copy of the
//                        committed delta, made in one short hold of the delta lock, and
//                        the file lock is held only while the image's pages are placed).
//                        Commits meanwhile are paced (checkpoint_control.h) from the
//                        switch until the image is written.
//   Running -> Completing -> Idle: complete (below). Any failure also ends Idle.
//
// The copies keep a transaction that began before the switch whole when the primary
// region is emptied: replay starts a transaction's list afresh at its last Begin, so
// the originals left in the primary region until then are harmless.
//
// Completion, in durable steps (with the commit gate closed and the commit, file, WAL
// and header locks held, so nothing is appended meanwhile):
//   1. the WAL pages are written and synced: the secondary region's records R are on disk;
//   2. (only when R is not empty) interim page 0: the new image, the primary region
//      empty, R in the secondary region, checkpoint_in_progress 1, synced. An open from
//      here on folds R into the primary region and replays it over the new image;
//   3. R is written to the start of the primary region, the older frames after it there
//      are zeroed, and both are synced (the secondary region, which page 0 still names,
//      is not touched: R is never longer than it);
//   4. final page 0: R in the primary region, flags 0, synced;
//   5. the WAL bytes past the new heads that older records took are zeroed and synced.
// Replaying R over the new image is safe although the image already holds the
// transactions of R that committed before the collection: replay sets values and
// membership, so applying a suffix of the commit order again yields the same graph.
//
// A failed build (collection, image, write) moves R behind the primary region's records
// and clears the flags; when R does not fit there, the secondary region stays active
// and page 0 keeps checkpoint_in_progress 1, so the next open folds it.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/checkpoint/open_transactions.h"
#include "core/single_file/engine_settings.h"
#include "core/single_file/primary_log.h"
#include "core/single_file/recovery.h"
#include "core/single_file/transaction_table.h"
#include "platform/fault.h"
#include "platform/system.h"

namespace zentoq {

namespace crash = checkpoint_crash_points;

namespace {

void warn(std::string_view what, const DbError& e) {
  std::fputs(fmt::format("Warning: Failed to {} checkpoint header during recovery: {}\n", what, e.to_string()).c_str(),
             stderr);
}

// A WAL buffer with the given positions and no cached pages. Only used once every
// cached page of the buffer it replaces is in the file.
WalBuffer wal_at(DbHeader positions, uint64_t tail, uint64_t primary_head, bool secondary_active,
                 uint64_t secondary_head) {
  positions.wal_tail = tail;
  positions.wal_primary_head = primary_head;
  positions.wal_secondary_head = secondary_head;
  positions.active_wal_region = secondary_active ? 1 : 0;
  positions.wal_head = secondary_active ? secondary_head : primary_head;
  return WalBuffer::from_header(positions);
}

}  // namespace

Status SingleFileDb::background_checkpoint() {
  if (settings_->read_only) return fail(DbError::read_only());
  if (!checkpoint_->try_start()) return {};
  // Idle again however the run ends, an exception included: a state left Running would
  // turn every later checkpoint into one that does nothing.
  // Writers waiting for WAL room learn how it ended.
  struct BackToIdle {
    CheckpointControl& control;
    bool ok = false;
    ~BackToIdle() { control.end_run(ok); }
  } idle{*checkpoint_};
  Status st = Checkpointer{*this}.run_background();
  if (st) checkpoint_->note_success();
  idle.ok = st.has_value();
  return st;
}

namespace {

// The records of the secondary region, read in one piece.
Result<std::vector<WalRecord>> secondary_records(const WalBuffer& wal, const Pager& pager) {
  return recovery::scan_records(wal, pager, {wal.secondary_start(), wal.secondary_head()});
}

}  // namespace

Status SingleFileDb::Checkpointer::run_background() {
  MutexLock run(db.checkpoint_->run_mu);
  ZQ_TRY(checkpoint::resources_as_errors([this] { return switch_regions(); }));
  db.checkpoint_->note_switched(platform::monotonic_ns(), db.graph_entries(), db.secondary_fill().value_or(0));
  auto image = build_and_write();
  if (!image) {
    recover_after_failed_build();
    return fail(std::move(image).error());
  }
  db.checkpoint_->note_built(platform::monotonic_ns());
  db.checkpoint_->set_state(CheckpointState::Completing);
  return complete(std::move(*image));
}

Status SingleFileDb::Checkpointer::switch_regions() {
  CommitGate::Closed quiet(db.checkpoint_->gate);
  MutexLock cl(db.commits_->commit_mu());
  MutexLock fl(db.log_->file_mu);
  MutexLock wl(db.log_->wal_mu);
  WriterLock hl(db.log_->header_mu);
  // A transaction the primary's log lacks is never folded out of the WAL.
  ZQ_TRY(PrimaryLog::write_log_before_fold(db));
  WalBuffer& wal = db.log_->wal();
  if (!wal.secondary_active()) {
    // While the primary region is active the secondary one holds nothing that counts;
    // a head left past its start (by a foreign writer) is reset so old frames are not
    // folded in with the new ones.
    if (wal.secondary_head() != wal.secondary_start()) {
      ZQ_TRY(db.log_->flush_wal());
      const WalBuffer::HighWater marks = wal.high_water();
      wal = wal_at(db.log_->header(), wal.tail(), wal.primary_head(), false, wal.secondary_start());
      wal.raise_high_water(marks);
    }
    // Normally zeroed by the last checkpoint; left over when its zeroing failed.
    ZQ_TRY(zero_stale_wal_locked());
    // The frames of transactions still open go on in the secondary region. The region is
    // read in one piece and its frames looked at in place, every commit held meanwhile;
    // with no transaction open it is not read at all.
    const std::unordered_set<uint64_t> live = db.transactions_->tx_ids();
    std::vector<uint8_t> carried;
    if (!live.empty()) {
      const std::pair<uint64_t, uint64_t> primary{wal.tail(), wal.primary_head()};
      ZQ_TRY_ASSIGN(const recovery::WalScan scan,
                    recovery::scan_stretches(wal, db.log_->pager(), std::span(&primary, 1)));
      carried = checkpoint::open_transaction_frames(recovery::intact_frames(scan.stretches[0]), live);
    }
    wal.activate_secondary();
    if (!carried.empty()) {
      // Runs at once, under the locks taken above.
      auto appended = checkpoint::resources_as_errors(
          [&]() NO_THREAD_SAFETY_ANALYSIS { return wal.append_frames(carried, db.log_->pager()); });
      if (!appended) {
        wal.activate_primary();
        return fail(std::move(appended).error());
      }
    }
  }
  // From here a failure leaves the secondary region active: commits go on there and
  // their header writes carry the flags, and the next checkpoint completes the switch.
  DbHeader& h = db.log_->edit_header();
  wal.copy_positions_to(h);
  h.checkpoint_in_progress = 1;
  ZQ_TRY(db.log_->flush_wal());
  platform::crash_point(crash::kAfterSwitchFlush);
  return write_header_locked(h, crash::kAfterSwitchWrite, crash::kAfterSwitchSync);
}

Result<SingleFileDb::Checkpointer::Written> SingleFileDb::Checkpointer::build_and_write() {
  // Runs at once, under the run lock the caller holds.
  auto progress = [this](double share) {
    db.checkpoint_->note_progress(platform::monotonic_ns(), share, db.secondary_fill().value_or(0));
  };
  return checkpoint::resources_as_errors([&]() NO_THREAD_SAFETY_ANALYSIS -> Result<Written> {
    ZQ_TRY_ASSIGN(SnapshotRuns input, db.collect_checkpoint_data(true));
    progress(CheckpointControl::kCollectedShare);
    ZQ_TRY_ASSIGN(auto built, build(std::move(input)));
    progress(CheckpointControl::kBuiltShare);
    platform::crash_point(crash::kAfterImageBuild);
    return write_beside_commits(std::move(built));
  });
}

void SingleFileDb::Checkpointer::recover_after_failed_build() {
  MutexLock fl(db.log_->file_mu);
  MutexLock wl(db.log_->wal_mu);
  WriterLock hl(db.log_->header_mu);
  WalBuffer& wal = db.log_->wal();
  if (wal.secondary_active()) {
    // R behind the primary region's records. Memory names them there only once they are
    // durable there (page 0 must not say they are before they are), so a failure leaves
    // the secondary region as it is, and what of R reached the primary region past its
    // head is stale. Runs at once, under the file, WAL and header locks taken above.
    auto moved = [&]() NO_THREAD_SAFETY_ANALYSIS -> Result<bool> {
      ZQ_TRY_ASSIGN(auto records, secondary_records(wal, db.log_->pager()));
      const std::vector<uint8_t> frames = checkpoint::encode_frames(records);
      if (wal.primary_size() - std::min(wal.primary_size(), wal.primary_head()) < frames.size()) return false;
      ZQ_TRY(db.log_->flush_wal());
      // No cached pages: the flush above wrote them.
      WalBuffer kept = wal;
      wal = wal_at(db.log_->header(), wal.tail(), wal.primary_head(), false, wal.secondary_start());
      wal.raise_high_water(kept.high_water());
      Status st;
      if (auto appended = wal.append_frames(frames, db.log_->pager()); !appended)
        st = fail(std::move(appended).error());
      if (st && !frames.empty()) {
        st = db.log_->flush_wal();
        platform::crash_point(crash::kAfterRecoveryFlush);
        if (st) {
          st = db.log_->sync();
          platform::crash_point(crash::kAfterRecoverySync);
        }
      }
      if (!st) {
        warn("write", st.error());
        const uint64_t written = wal.high_water().primary;
        wal = std::move(kept);
        wal.raise_high_water({written, 0});
        return false;
      }
      return true;
    }();
    if (!moved || !*moved) return;  // page 0 keeps the secondary region for the next open
  }
  DbHeader& h = db.log_->edit_header();
  wal.copy_positions_to(h);
  h.checkpoint_in_progress = 0;
  h.change_counter += 1;
  if (auto w = db.log_->write_header_page(h); !w) warn("write", w.error());
  platform::crash_point(crash::kAfterRecoveryWrite);
  Status synced = db.log_->sync();
  if (!synced) warn("sync", synced.error());
  platform::crash_point(crash::kAfterRecoveryHeaderSync);
  // R's originals in the secondary region are stale once page 0 no longer names them.
  // After a failed header write the zeroing first makes a page 0 that does not name
  // them durable (LogFile::zero_stale_wal).
  if (!synced) return;
  if (auto z = zero_stale_wal_locked(); !z) {
    std::fputs(fmt::format("Warning: Failed to zero stale WAL frames: {}\n", z.error().to_string()).c_str(), stderr);
  }
}

Status SingleFileDb::Checkpointer::complete(Written image) {
  Status st = complete_steps(std::move(image));
  cut_deferred();
  return st;
}

Status SingleFileDb::Checkpointer::complete_steps(Written image) {
  CommitGate::Closed quiet(db.checkpoint_->gate);
  MutexLock cl(db.commits_->commit_mu());
  MutexLock fl(db.log_->file_mu);
  MutexLock wl(db.log_->wal_mu);
  WriterLock hl(db.log_->header_mu);
  WalBuffer& wal = db.log_->wal();

  std::vector<WalRecord> records;
  if (wal.secondary_active()) {
    ZQ_TRY_ASSIGN(records, secondary_records(wal, db.log_->pager()));
  }
  ZQ_TRY(db.log_->flush_wal());
  platform::crash_point(crash::kAfterRecordsFlush);
  ZQ_TRY(db.log_->sync());
  platform::crash_point(crash::kAfterRecordsSync);

  // Once a header naming the image is durable, the image is installed whatever fails
  // later: the old image's pages are free from then on.
  bool named = false;
  // Called under the locks taken above; it releases the WAL and header locks itself.
  auto finish = [&](Status st) NO_THREAD_SAFETY_ANALYSIS -> Status {
    if (!named) {
      db.log_->add_unconfirmed_image(image.pages);
      return st;
    }
    const auto since = recovery::committed_transactions(std::move(records));
    hl.unlock();
    wl.unlock();
    auto old = install(image, since.txs);
    if (!st) return st;
    if (const std::optional<uint64_t> end = trim_end_locked(std::move(old))) {
      deferred_cut = DeferredCut{&db.log_->forget_past(*end), *end};
    }
    return st;
  };

  if (!records.empty()) {
    DbHeader interim = db.log_->header();
    point_at(interim, image);
    interim.wal_tail = 0;
    interim.wal_primary_head = 0;
    interim.wal_head = wal.secondary_head();
    interim.wal_secondary_head = wal.secondary_head();
    interim.active_wal_region = 1;
    interim.checkpoint_in_progress = 1;
    if (auto st = write_header_locked(interim, crash::kAfterInterimWrite, crash::kAfterInterimSync); !st) {
      return finish(st);
    }
    db.log_->set_header(interim);
    db.log_->confirm_image();
    named = true;
  }

  WalBuffer next = wal_at(db.log_->header(), 0, 0, false, wal.secondary_start());
  const WalBuffer::HighWater marks = wal.high_water();
  if (records.empty()) {
    next.raise_high_water(marks);
  } else {
    // The primary region's marks only: page 0 names R's originals in the secondary
    // region until the final header.
    next.raise_high_water({marks.primary, 0});
    // R may end inside an older frame, and the older frames after that one still pass
    // their CRC where an open does not look (past the first frame that does not
    // decode): once a header names R, a power cut that keeps a later page 0 but not the
    // WAL pages written over them would show them behind a bad frame. Zeroed under the
    // same sync as R.
    Status st;
    if (auto appended = next.append_frames(checkpoint::encode_frames(records), db.log_->pager()); !appended) {
      st = fail(std::move(appended).error());
    }
    if (st) st = next.zero_stale_frames(db.log_->pager());
    if (st) st = next.flush(db.log_->pager());
    platform::crash_point(crash::kAfterMoveFlush);
    if (st) {
      st = db.log_->sync();
      platform::crash_point(crash::kAfterMoveSync);
    }
    if (!st) {
      // R is not known durable at the primary start: memory keeps what the interim page
      // 0 names (R in the secondary region, the primary region empty), so that no later
      // page 0 names the move. Whatever of it reached the primary region is stale.
      const WalBuffer::HighWater moved = next.high_water();
      wal = wal_at(db.log_->header(), 0, 0, true, wal.secondary_head());
      wal.raise_high_water({std::max(marks.primary, moved.primary), marks.secondary});
      return finish(st);
    }
    // The primary region past R is zero on disk: only the secondary region's marks stay.
    next.forget_stale_frames();
    next.raise_high_water({0, marks.secondary});
    wal = std::move(next);
  }

  DbHeader final_header = db.log_->header();
  point_at(final_header, image);
  (records.empty() ? next : wal).copy_positions_to(final_header);
  final_header.checkpoint_in_progress = 0;
  if (auto st = write_header_locked(final_header, crash::kAfterHeaderWrite, crash::kAfterHeaderSync); !st) {
    return finish(st);
  }
  if (records.empty()) wal = std::move(next);
  db.log_->set_header(final_header);
  db.log_->confirm_image();
  named = true;
  // Both regions' old records are in the image or moved: zeroed before any commit.
  return finish(zero_stale_wal_locked());
}

}  // namespace zentoq
