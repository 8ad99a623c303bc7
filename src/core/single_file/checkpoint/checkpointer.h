// The steps the blocking and the background checkpoint share, with access to the
// engine's fields. Internal to src/core/single_file/checkpoint.
#pragma once

#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/checkpoint/placement.h"
#include "core/single_file/log_file.h"
#include "core/single_file/recovery.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

namespace checkpoint {

// Runs `step`, a part of a checkpoint before page 0 names its image (switching WAL
// regions, collecting, building, writing): no memory, or no thread, on the way (also on a pool thread
// compressing a section, which hands its failure to the builder) becomes the step's
// error instead of an exception, so that the checkpoint fails and its caller's failure
// path leaves the file and the engine as they were.
template <typename F>
auto resources_as_errors(F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return fail(DbError::internal("out of memory for the checkpoint"));
  } catch (const std::system_error& e) {
    return fail(DbError::internal(fmt::format("no system resource for the checkpoint: {}", system_error_text(e))));
  }
}

}  // namespace checkpoint

struct SingleFileDb::Checkpointer {
  // An image built in memory.
  struct Built {
    SnapshotImage image;
    uint64_t generation = 0;
    // The runs the image was built from: its sections' spans point into them (and into
    // what their keep_alive holds) until it is written.
    std::shared_ptr<SnapshotRuns> runs;
  };
  // An image in the file, synced and read back.
  struct Written {
    PageRun pages;
    uint64_t generation = 0;
    std::shared_ptr<const Snapshot> snapshot;
  };

  SingleFileDb& db;
  // The image's section compression: the engine's checkpoint compression unless set
  // (optimize sets its caller's; such an image carries no block of the old one over).
  std::optional<CompressionSettings> compression = std::nullopt;
  // Where crash tests may stop the shared steps.
  checkpoint_crash_points::ImagePoints points = checkpoint_crash_points::kImagePoints;
  // The delta install() replaced: freed when the Checkpointer goes, after the run's locks.
  DeltaState retired{};
  // Set once install() made the new image the loaded one: from then on a failure
  // (zeroing the old WAL bytes) leaves the checkpoint done.
  bool installed = false;

  // Gives the collected graph its generation (one above the header's) and the
  // compression, and builds the image. Takes the header lock briefly.
  // Caller holds the checkpoint run lock (the writer's scratch is the engine's).
  Result<Built> build(SnapshotRuns input) REQUIRES(db.checkpoint_->run_mu);
  // Places the image where no image that page 0 may name lies (placement.h), writes it
  // (one write when it is whole pages, as build makes it) and syncs its data, and parses
  // it back from the file, so that a header is never pointed at an image that does not
  // read back. Caller holds the file lock; takes the header lock.
  Result<Written> write_locked(Built built) REQUIRES(db.log_->file_mu);
  // The same while commits go on: the file lock only while the pages are placed and
  // covered, not while they are written, synced and read back. Caller holds the run lock.
  Result<Written> write_beside_commits(Built built) REQUIRES(db.checkpoint_->run_mu);
  // Where the image goes, its pages covered by the file. Takes the header lock.
  Result<PageRun> reserve_locked(const Built& built) REQUIRES(db.log_->file_mu);
  // The image written into `pages` of `file`, synced and read back.
  Result<Written> fill(platform::File& file, PageRun pages, Built built);
  // Parses the image at `start_page` from a fresh mapping of the file, CRC checked.
  // Caller holds the file lock.
  Result<std::shared_ptr<const Snapshot>> parse_locked(uint64_t start_page) REQUIRES(db.log_->file_mu);
  // The same; `digests`: those its writer left of the image's frames, kept with it.
  Result<std::shared_ptr<const Snapshot>> parse(const platform::File& file, uint64_t start_page,
                                                std::shared_ptr<const FrameDigests> digests = nullptr);

  // The header fields that name `w` and carry the counters.
  void point_at(DbHeader& h, const Written& w) const;
  // change_counter + 1, then page 0 written and the file synced. Caller holds the file
  // lock and the header lock.
  Status write_header_locked(DbHeader& h, std::string_view after_write, std::string_view after_sync)
      REQUIRES(db.log_->file_mu) REQUIRES_SHARED(db.log_->header_mu);

  // Zeroes the WAL bytes past each region's head up to its high-water mark and syncs,
  // so that no frame of an earlier generation lies where new frames will go (buffer.h).
  // Called once page 0 naming the emptied regions is durable, before anything can be
  // appended: zeroing earlier would destroy records the previous page 0 still names.
  // Caller holds the file, WAL and header locks with the commit gate closed.
  Status zero_stale_wal_locked() REQUIRES(db.log_->file_mu, db.log_->wal_mu) REQUIRES_SHARED(db.log_->header_mu);

  // Makes `w` the loaded snapshot and rebuilds the delta from `since`, the transactions
  // committed after the WAL position the new header starts from (as a reopen would
  // replay them), all under the delta lock so that no reader sees the new image with
  // the old delta. Returns the snapshot it replaced. Caller holds no delta, snapshot or
  // later lock.
  std::shared_ptr<const Snapshot> install(const Written& w, std::span<const CommittedTx> since)
      EXCLUDES(db.delta_mu_, db.snapshot_mu_);
  // Where the file is cut back to once the new image is installed: the header's
  // total_pages, or nothing while something may still map the pages past it. `old` is
  // the replaced snapshot, dropped here when nobody else holds it. Caller holds the file
  // lock.
  std::optional<uint64_t> trim_end_locked(std::shared_ptr<const Snapshot> old) REQUIRES(db.log_->file_mu);
  // Cuts the file back to trim_end_locked's length at once. Caller holds the file lock.
  void trim_locked(std::shared_ptr<const Snapshot> old) REQUIRES(db.log_->file_mu);
  // The background checkpoint's cut: the pager learns the shorter length under the
  // locks, and the file is cut by cut_deferred once complete_steps has let go of them,
  // as freeing an image's worth of blocks takes the file system tens of milliseconds
  // that commits need not wait for.
  struct DeferredCut {
    platform::File* file;
    uint64_t end;
  };
  std::optional<DeferredCut> deferred_cut{};
  void cut_deferred() REQUIRES(db.checkpoint_->run_mu);

  // checkpoint.cpp: the blocking checkpoint after the read-only test (also optimize's).
  Status run_blocking();
  // Its work once nothing can commit: collect, build, write, point page 0 at the image,
  // install it. Caller holds the run lock, the commit lock and the file lock with the
  // commit gate closed and no transaction open.
  Status fold_locked() REQUIRES(db.checkpoint_->run_mu, db.log_->file_mu);

  // load_fold.cpp: commit_into_image's fold of the calling thread's bulk transaction;
  // nothing when it cannot run (the transaction is then still open). Caller holds no lock.
  std::optional<Status> fold_load();

  // background.cpp
  Status run_background();
  Status switch_regions();
  Result<Written> build_and_write() REQUIRES(db.checkpoint_->run_mu);
  void recover_after_failed_build();
  // Completes the run (complete_steps, under the commit, file, WAL and header locks),
  // then cuts the file back with none of them held.
  Status complete(Written w) REQUIRES(db.checkpoint_->run_mu);
  Status complete_steps(Written w);
};

}  // namespace zentoq
