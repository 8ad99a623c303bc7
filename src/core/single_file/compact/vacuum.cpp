// SingleFileDb::vacuum: a smaller WAL area, the image right behind it, the file cut
// after the image.
//
// Layout before and after (pages):
//
//   0 | WAL area (old count)          | ... | image |  ...
//   0 | WAL (new) | image | end of file
//
// Durable steps; a crash between any two leaves a file whose page 0 names a WAL area
// and an image that are both intact, so it opens (with the WAL size page 0 names) with
// every commit made before the vacuum began:
//   1. every WAL record held in memory is written, and page 0 naming them is synced;
//      from here every earlier commit is durable in every sync mode. The WAL counts as
//      empty only when both regions hold no record;
//   2. when the image's new pages overlap its current ones, it is first copied (synced)
//      to a staging place that overlaps neither, and page 0 naming that copy (and the
//      new WAL area) is synced: the copy to the final place then overwrites only
//      pages that page 0 does not name. A shrink whose image does not overlap its new
//      pages takes its current place as the staging place (no copy): page 0 names the
//      new WAL area before the image is written into pages of the old one, so that the
//      engine, should step 4 fail, appends no record there;
//   3. the image is copied to its final place, the first free page after the new WAL
//      area (past the lock-byte page when it would span it), synced and read back;
//   4. page 0 naming the final place and the new WAL area is synced;
//   5. the file is cut after the image.
// Image pages are written only where neither page 0 on disk nor memory names anything:
// outside the image page 0 names and past the WAL area that both name. Memory (header,
// WAL positions, snapshot) follows page 0 only once it is durable, so a failure leaves
// the engine on the layout page 0 names. The delta is never touched: the image's
// contents do not change.
//
// The file is cut only when no reader can still map the pages behind the new end: the
// snapshot is swapped to the image's new place first, and a snapshot that a reader
// still holds keeps the file uncut (a read through a shared mapping past the end of
// the file would kill the process).
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/compact/crash_points.h"
#include "core/single_file/engine_settings.h"
#include "platform/fault.h"

namespace zentoq {

namespace crash = compact_crash_points;

namespace {

// Bytes copied per read and write round: the copy's memory does not grow with the image.
constexpr uint64_t kCopyChunkBytes = uint64_t{4} << 20;

// The vacuum's old image offset must be a multiple of this.
constexpr uint64_t kMapAlignment = 4096;

}  // namespace

struct SingleFileDb::Vacuum {
  SingleFileDb& db;

  // Caller holds the commit and file locks.
  Status run_locked(bool shrink_wal, uint64_t target_pages);

  // Step 1. Caller holds the file lock.
  Status make_wal_durable_locked() REQUIRES(db.log_->file_mu);
  // `count` pages from `from` to `to` through a bounded buffer, then a sync. The runs
  // do not overlap. Caller holds the file lock.
  Status copy_pages_locked(uint64_t from, uint64_t to, uint64_t count) REQUIRES(db.log_->file_mu);
  // Page 0 from `h` (change counter + 1), synced. Caller holds the file lock.
  Status write_header(DbHeader& h, std::string_view after_write, std::string_view after_sync)
      REQUIRES(db.log_->file_mu);
  // Makes `h` the engine's header and WAL layout and, when given, `snap` its snapshot;
  // returns the snapshot it replaced. Called once page 0 holding `h` is durable.
  std::shared_ptr<const Snapshot> adopt(const DbHeader& h, std::shared_ptr<const Snapshot> snap)
      REQUIRES(db.log_->file_mu);
  // Step 5. Caller holds the file lock.
  Status cut_locked(std::shared_ptr<const Snapshot> old) REQUIRES(db.log_->file_mu);
};

Status SingleFileDb::vacuum(bool shrink_wal, std::optional<uint64_t> min_wal_size) {
  if (settings_->read_only) return fail(DbError::read_only());
  if (open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  const uint64_t target =
      min_wal_size ? checkpoint::pages_for(*min_wal_size, settings_->page_size) : DEFAULT_VACUUM_WAL_PAGES;
  // A file without WAL pages could never be opened again.
  if (shrink_wal && target == 0) return fail(DbError::internal("WAL size must be greater than 0"));
  // Also waits for a running background checkpoint to end.
  MutexLock run(checkpoint_->run_mu);
  CommitGate::Closed quiet(checkpoint_->gate);
  // Now exact: no transaction is between its WAL records and the map.
  if (open_transaction_count() != 0) return fail(DbError::transaction_in_progress());
  MutexLock cl(commits_->commit_mu());
  MutexLock fl(log_->file_mu);
  return Vacuum{*this}.run_locked(shrink_wal, target);
}

Status SingleFileDb::Vacuum::run_locked(bool shrink_wal, uint64_t target_pages) {
  db.commits_->commit_mu().assert_held();
  db.log_->file_mu.assert_held();
  const uint32_t ps = db.settings_->page_size;
  ZQ_TRY(make_wal_durable_locked());

  DbHeader next;
  bool wal_empty = false;
  {
    MutexLock wl(db.log_->wal_mu);
    ReaderLock hl(db.log_->header_mu);
    next = db.log_->header();
    const WalBuffer& wal = db.log_->wal();
    wal_empty = wal.primary_head() == wal.tail() && wal.secondary_head() == wal.secondary_start();
  }
  const bool shrink = shrink_wal && wal_empty && next.wal_page_count > target_pages;
  if (!shrink && next.snapshot_page_count == 0) return {};

  if (shrink) {
    next.wal_page_count = target_pages;
    // Every WAL position back to an empty primary region of the new, smaller area.
    next.wal_head = next.wal_tail = next.wal_primary_head = 0;
    next.active_wal_region = 0;
    next.checkpoint_in_progress = 0;
    next.wal_secondary_head = 0;
    next.wal_secondary_head = WalBuffer::from_header(next).secondary_start();
  }
  const uint64_t wal_end = next.wal_start_page + next.wal_page_count;
  next.total_pages = wal_end;

  std::shared_ptr<const Snapshot> moved;
  std::optional<PageRun> final_run;
  if (next.snapshot_page_count != 0) {
    PageRun current{next.snapshot_start_page, next.snapshot_page_count};
    const uint64_t old_offset = uint64_t{static_cast<uint32_t>(current.start)} * ps;
    if (old_offset % kMapAlignment != 0) {
      return fail(DbError::internal(
          fmt::format("mmap offset {} must be aligned to OS page size {}", old_offset, kMapAlignment)));
    }
    ZQ_TRY_ASSIGN(const uint64_t file_size, db.log_->pager().file().size());
    uint64_t end;
    if (__builtin_mul_overflow(current.end(), uint64_t{ps}, &end) || end > file_size) {
      return fail(DbError::internal(
          fmt::format("mmap range {}..{} exceeds file size {}", old_offset, current.end() * ps, file_size)));
    }
    Checkpointer c{db};
    c.db.log_->file_mu.assert_held();  // as db.log_->file_mu, for the analysis
    ZQ_TRY_ASSIGN(const uint64_t target_start, checkpoint::place_image(wal_end, current.count, {}, ps));
    const PageRun target{target_start, current.count};
    if (target.start != current.start) {
      // A shrink puts the new pages in the old WAL area. Should page 0 naming them fail
      // after its write reached the file, the engine would go on appending to the old
      // area, over the image that page 0 may name: so page 0 names the new WAL area
      // first, with the image at its staging place, or where it lies when that does not
      // overlap its new pages.
      const bool overlapping = target.overlaps(current);
      if (overlapping || shrink) {
        PageRun stage = current;
        std::shared_ptr<const Snapshot> staged_snap;
        if (overlapping) {
          const PageRun keep[] = {current, target};
          ZQ_TRY_ASSIGN(const uint64_t stage_start, checkpoint::place_image(wal_end, current.count, keep, ps));
          stage = PageRun{stage_start, current.count};
          ZQ_TRY(copy_pages_locked(current.start, stage.start, stage.count));
          platform::crash_point(crash::kAfterStageCopy);
          ZQ_TRY_ASSIGN(staged_snap, c.parse_locked(stage.start));
        }
        DbHeader staged = next;
        staged.snapshot_start_page = stage.start;
        staged.total_pages = stage.end();
        if (auto st = write_header(staged, crash::kAfterStageHeaderWrite, crash::kAfterStageHeaderSync); !st) {
          if (overlapping) db.log_->add_unconfirmed_image(stage);
          return st;
        }
        // The old image's pages (of a copy) and the old WAL area's are free from here:
        // page 0 names the staging place and the new WAL area.
        adopt(staged, std::move(staged_snap));
        next.change_counter = staged.change_counter;
        current = stage;
      }
      ZQ_TRY(copy_pages_locked(current.start, target.start, target.count));
      platform::crash_point(crash::kAfterImageCopy);
      ZQ_TRY_ASSIGN(moved, c.parse_locked(target.start));
      final_run = target;
    }
    next.snapshot_start_page = target.start;
    next.total_pages = target.end();
  }

  if (auto st = write_header(next, crash::kAfterHeaderWrite, crash::kAfterHeaderSync); !st) {
    if (final_run) db.log_->add_unconfirmed_image(*final_run);
    return st;
  }
  return cut_locked(adopt(next, std::move(moved)));
}

Status SingleFileDb::Vacuum::make_wal_durable_locked() {
  MutexLock wl(db.log_->wal_mu);
  WriterLock hl(db.log_->header_mu);
  ZQ_TRY(db.log_->flush_wal());
  platform::crash_point(crash::kAfterWalFlush);
  DbHeader h = db.log_->header();
  db.log_->copy_positions_to(h, db.next_node_id(), db.next_tx_id());
  // Page 0 is rewritten only when it says something else, so that a vacuum with
  // nothing to do leaves the file as it was; it is synced either way (in sync modes
  // "normal" and "off" it may not be durable yet).
  ZQ_TRY_ASSIGN(auto page0, db.log_->pager().read_page(0));
  auto on_disk = header::parse_header(page0);
  DbHeader same = h;
  if (on_disk) {
    same.change_counter = on_disk->change_counter;
    // Page 0's synced WAL position is the file's own record, not the header's.
    same.wal_synced_end = on_disk->wal_synced_end;
    same.wal_synced_stamp = on_disk->wal_synced_stamp;
  }
  if (!on_disk || *on_disk != same) {
    Checkpointer c{db};
    c.db.log_->file_mu.assert_held();  // as db.log_->file_mu and db.log_->header_mu, for the analysis
    c.db.log_->header_mu.assert_held();
    ZQ_TRY(c.write_header_locked(h, crash::kAfterWalHeaderWrite, crash::kAfterWalHeaderSync));
    db.log_->set_header(h);
  } else {
    ZQ_TRY(db.log_->sync());
    platform::crash_point(crash::kAfterWalHeaderSync);
  }
  // Page 0 on disk names the current image now, not one whose header write failed.
  db.log_->confirm_image();
  return {};
}

Status SingleFileDb::Vacuum::copy_pages_locked(uint64_t from, uint64_t to, uint64_t count) {
  const uint32_t ps = db.settings_->page_size;
  const uint64_t chunk_pages = std::max<uint64_t>(1, kCopyChunkBytes / ps);
  std::vector<uint8_t> buf(std::min(count, chunk_pages) * ps);
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(chunk_pages, count - done);
    const std::span<uint8_t> part(buf.data(), n * ps);
    ZQ_TRY_ASSIGN(const size_t got, db.log_->pager().file().read_full_at((from + done) * ps, part));
    if (got != part.size()) return fail(DbError::io_errno(EIO));
    ZQ_TRY(db.log_->pager().write_run(static_cast<uint32_t>(to + done), part));
    done += n;
  }
  return db.log_->sync();
}

Status SingleFileDb::Vacuum::write_header(DbHeader& h, std::string_view after_write, std::string_view after_sync) {
  ReaderLock hl(db.log_->header_mu);
  Checkpointer c{db};
  c.db.log_->file_mu.assert_held();  // as db.log_->file_mu and db.log_->header_mu, for the analysis
  c.db.log_->header_mu.assert_reader_held();
  return c.write_header_locked(h, after_write, after_sync);
}

std::shared_ptr<const Snapshot> SingleFileDb::Vacuum::adopt(const DbHeader& h, std::shared_ptr<const Snapshot> snap) {
  {
    MutexLock wl(db.log_->wal_mu);
    WriterLock hl(db.log_->header_mu);
    db.log_->set_header(h);
    // Step 1 left no page in the WAL cache, and `h` carries the live positions (or
    // the reset ones of a shrink).
    WalBuffer& wal = db.log_->wal();
    const bool stale = wal.has_stale_frames();
    const WalBuffer::HighWater marks = wal.high_water();
    const bool same_area = wal.area_size() == WalBuffer::from_header(h).area_size();
    wal = WalBuffer::from_header(h);
    // Frames a failed zeroing left stay marked for the next commit to zero. A shrink
    // moves the region split, so the marks of the old layout say nothing exact about
    // the new one: the whole new area past the heads is marked.
    if (stale) wal.raise_high_water(same_area ? marks : WalBuffer::HighWater{wal.area_size(), wal.area_size()});
  }
  db.log_->confirm_image();
  if (!snap) return nullptr;
  WriterLock sl(db.snapshot_mu_);
  return db.replace_snapshot(std::move(snap));
}

Status SingleFileDb::Vacuum::cut_locked(std::shared_ptr<const Snapshot> old) {
  if (old && old.use_count() > 1) return {};
  old.reset();
  uint64_t end;
  {
    ReaderLock hl(db.log_->header_mu);
    if (__builtin_mul_overflow(db.log_->header().total_pages, uint64_t{db.settings_->page_size}, &end)) return {};
  }
  ZQ_TRY_ASSIGN(const uint64_t size, db.log_->pager().file().size());
  if (size <= end) return {};
  ZQ_TRY(db.log_->cut_to(end));
  platform::crash_point(crash::kAfterTruncate);
  return {};
}

}  // namespace zentoq
