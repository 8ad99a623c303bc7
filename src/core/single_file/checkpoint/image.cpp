// Building, placing, writing and installing a new snapshot image: the steps both
// checkpoint variants share.
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "core/single_file/checkpoint/checkpoint_control.h"
#include "core/single_file/checkpoint/checkpointer.h"
#include "core/single_file/checkpoint/crash_points.h"
#include "core/single_file/engine_settings.h"
#include "core/snapshot/writer.h"
#include "platform/fault.h"
#include "util/background_pool.h"

namespace zentoq {

namespace {
// Deltas of at least this many created nodes and sources of added edges are freed on
// the background pool; tearing down a smaller one costs less than a hand-over.
constexpr size_t kBackgroundFreeRecords = 64 * 1024;
// Buffers of at least this many bytes are freed on the background pool likewise.
constexpr uint64_t kBackgroundFreeBytes = 4 * 1024 * 1024;

// What runs hold once their image is built: the writer has let go of the records.
uint64_t held_bytes(const SnapshotRuns& r) { return r.props.size() * sizeof(SnapshotRuns::Prop) + r.key_bytes.size(); }

// Hands what a checkpoint no longer needs to the background pool when it is `large`,
// so that its teardown does not hold up the checkpoint; otherwise leaves it to its
// owner.
// Without the memory to hand it over, it is freed where it is: by its owner, or here
// when it was already moved.
template <typename T>
void free_off_path(T& doomed, bool large) {
  if (!large) return;
  try {
    auto held = std::make_shared<T>(std::move(doomed));
    background::submit([held]() mutable { held.reset(); });
  } catch (const std::bad_alloc&) {
  }
}
// Writes the image at page `start`. A raw string section is gathered from one piece per
// text: runs of short pieces are copied into one staging block first, so that the kernel
// is handed a few large buffers instead of one short one per text. When the block
// fills, what is gathered so far goes out as whole pages and the rest (less than a
// page) is carried to the front of the block: the staging never holds more than
// kStagingBlock, however large the section.
constexpr size_t kShortPiece = 16 * 1024;
constexpr size_t kStagingBlock = 4 * 1024 * 1024;
// What is gathered goes out once it reaches this much, and the device is asked to start
// writing it back at once: the data sync after the last write then waits for the tail
// of the image, not for all of it. Then the piece before it is waited for, so that at
// most two pieces are in flight: a commit's sync of the same file (sync mode full) waits
// for every page of it in flight, and with the whole image queued at once that was the
// whole image's writeback, the slowest commits of a large graph.
constexpr uint64_t kWriteBack = 8 * 1024 * 1024;

Status write_image(platform::File& file, uint64_t offset, uint32_t page_size, const SnapshotImage& image) {
  // Never grown past this (untouched pages of it cost nothing): the batch holds spans
  // into it.
  std::vector<uint8_t> staging;
  staging.reserve(kStagingBlock);
  std::vector<std::span<const uint8_t>> batch;
  uint64_t batch_bytes = 0;
  size_t run_at = 0;  // where the open run of short pieces starts in `staging`
  bool open = false;
  // The last piece written, whose writeback the next one waits for.
  uint64_t earlier_at = 0;
  uint64_t earlier_bytes = 0;
  auto close_run = [&] {
    if (open && staging.size() > run_at) batch.emplace_back(staging.data() + run_at, staging.size() - run_at);
    open = false;
  };
  // The last write takes everything: an image of no whole number of pages is refused
  // by the pager, not cut short.
  auto flush = [&](bool final_write) -> Status {
    close_run();
    const uint64_t keep = final_write ? 0 : batch_bytes % page_size;
    std::vector<uint8_t> carry(keep);
    for (uint64_t need = keep; need > 0;) {
      std::span<const uint8_t>& last = batch.back();
      const uint64_t take = std::min<uint64_t>(need, last.size());
      std::memcpy(carry.data() + need - take, last.data() + last.size() - take, take);
      last = last.first(last.size() - take);
      if (last.empty()) batch.pop_back();
      need -= take;
    }
    if (batch_bytes > keep) {
      ZQ_TRY(file.write_chunks_at(offset, batch));
      file.start_writeback(offset, batch_bytes - keep);
      if (earlier_bytes != 0) file.wait_writeback(earlier_at, earlier_bytes);
      earlier_at = offset;
      earlier_bytes = batch_bytes - keep;
    }
    offset += batch_bytes - keep;
    batch.clear();
    staging.assign(carry.begin(), carry.end());
    batch_bytes = keep;
    run_at = 0;
    open = keep != 0;
    return {};
  };
  for (std::span<const uint8_t> piece : image.pieces()) {
    batch_bytes += piece.size();
    if (piece.size() >= kShortPiece) {
      close_run();
      batch.push_back(piece);
      if (batch_bytes >= kWriteBack) ZQ_TRY(flush(false));
      continue;
    }
    if (staging.size() + piece.size() > kStagingBlock) {
      batch_bytes -= piece.size();
      ZQ_TRY(flush(false));
      batch_bytes += piece.size();
    }
    if (!open) {
      run_at = staging.size();
      open = true;
    }
    staging.insert(staging.end(), piece.begin(), piece.end());
  }
  return flush(true);
}
}  // namespace

Result<SingleFileDb::Checkpointer::Built> SingleFileDb::Checkpointer::build(SnapshotRuns input) {
  {
    ReaderLock hl(db.log_->header_mu);
    input.generation = db.log_->header().snapshot_generation + 1;
  }
  input.compression = compression.value_or(db.settings_->checkpoint_compression);
  // A compression of the run's own (optimize) asks for every block written with it: the
  // old image's blocks, carried over as stored, keep the compression they were written
  // with, which no image records.
  if (compression) input.reuse = nullptr;
  input.pad_to = db.settings_->page_size;
  const uint64_t generation = input.generation;
  // In place from here on: the image's spans point into the runs' texts.
  auto runs = std::make_shared<SnapshotRuns>(std::move(input));
  ZQ_TRY_ASSIGN(auto image, writer::build_snapshot_image(*runs, db.checkpoint_->scratch));
  return Built{std::move(image), generation, std::move(runs)};
}

Result<std::shared_ptr<const Snapshot>> SingleFileDb::Checkpointer::parse_locked(uint64_t start_page) {
  return parse(db.log_->pager().file(), start_page);
}

Result<std::shared_ptr<const Snapshot>> SingleFileDb::Checkpointer::parse(const platform::File& file,
                                                                          uint64_t start_page,
                                                                          std::shared_ptr<const FrameDigests> digests) {
  uint64_t offset;
  if (__builtin_mul_overflow(start_page, uint64_t{db.settings_->page_size}, &offset))
    return fail(DbError::io_errno(EINVAL));
  ZQ_TRY_ASSIGN(auto mapping, pager::mmap_file(file));
  ZQ_TRY_ASSIGN(Snapshot snap, reader::parse_snapshot(std::move(mapping), offset, SnapshotParseOptions{}));
  snap.keep_frame_digests(std::move(digests));
  return std::make_shared<const Snapshot>(std::move(snap));
}

Result<PageRun> SingleFileDb::Checkpointer::reserve_locked(const Built& built) {
  const uint64_t count = checkpoint::pages_for(built.image.size, db.settings_->page_size);
  uint64_t first_free;
  std::vector<PageRun> keep;
  {
    ReaderLock hl(db.log_->header_mu);
    const DbHeader h = db.log_->header();
    first_free = h.wal_start_page + h.wal_page_count;
    if (h.snapshot_page_count != 0) keep.push_back(PageRun{h.snapshot_start_page, h.snapshot_page_count});
  }
  const std::span<const PageRun> unconfirmed = db.log_->unconfirmed_images();
  keep.insert(keep.end(), unconfirmed.begin(), unconfirmed.end());
  ZQ_TRY_ASSIGN(const uint64_t start, checkpoint::place_image(first_free, count, keep, db.settings_->page_size));
  ZQ_TRY(db.log_->pager().reserve_run(static_cast<uint32_t>(start), count));
  return PageRun{start, count};
}

Result<SingleFileDb::Checkpointer::Written> SingleFileDb::Checkpointer::fill(platform::File& file, PageRun pages,
                                                                             Built built) {
  // build() pads the image to whole pages: gathered writes, one data sync.
  ZQ_TRY(write_image(file, pages.start * db.settings_->page_size, db.settings_->page_size, built.image));
  ZQ_TRY(file.sync_data());
  std::shared_ptr<const FrameDigests> digests = std::move(built.image.digests);
  // The replaced snapshot is let go of now, so that trim_locked finds it held by no one
  // else, not whenever the pool gets round to freeing the image and the runs.
  built.runs->keep_alive.reset();
  free_off_path(built.image, built.image.size >= kBackgroundFreeBytes);
  free_off_path(built.runs, held_bytes(*built.runs) >= kBackgroundFreeBytes);
  platform::crash_point(points.image_write);
  ZQ_TRY_ASSIGN(auto snap, parse(file, pages.start, std::move(digests)));
  return Written{pages, built.generation, std::move(snap)};
}

Result<SingleFileDb::Checkpointer::Written> SingleFileDb::Checkpointer::write_locked(Built built) {
  ZQ_TRY_ASSIGN(const PageRun pages, reserve_locked(built));
  return fill(db.log_->pager().file(), pages, std::move(built));
}

Result<SingleFileDb::Checkpointer::Written> SingleFileDb::Checkpointer::write_beside_commits(Built built) {
  PageRun pages;
  platform::File* file = nullptr;
  {
    MutexLock fl(db.log_->file_mu);
    ZQ_TRY_ASSIGN(pages, reserve_locked(built));
    file = &db.log_->pager().file();
  }
  // The pages are this run's alone: commits write only the WAL area and page 0, and
  // only a checkpoint or vacuum (which hold the run lock too) place images, replace the
  // pager's file or cut it short.
  return fill(*file, pages, std::move(built));
}

void SingleFileDb::Checkpointer::point_at(DbHeader& h, const Written& w) const {
  h.snapshot_generation = w.generation;
  h.snapshot_start_page = w.pages.start;
  h.snapshot_page_count = w.pages.count;
  h.total_pages = w.pages.end();
  const uint64_t next_node = db.next_node_id_.load(std::memory_order_acquire);
  h.max_node_id = next_node == 0 ? 0 : next_node - 1;
  h.next_tx_id = db.next_tx_id();
}

Status SingleFileDb::Checkpointer::write_header_locked(DbHeader& h, std::string_view after_write,
                                                       std::string_view after_sync) {
  h.change_counter += 1;
  ZQ_TRY(db.log_->write_header_page(h));
  platform::crash_point(after_write);
  ZQ_TRY(db.log_->sync());
  platform::crash_point(after_sync);
  return {};
}

Status SingleFileDb::Checkpointer::zero_stale_wal_locked() { return db.log_->zero_stale_wal(); }

std::shared_ptr<const Snapshot> SingleFileDb::Checkpointer::install(const Written& w,
                                                                    std::span<const CommittedTx> since) {
  WriterLock dl(db.delta_mu_);
  std::shared_ptr<const Snapshot> old;
  {
    WriterLock sl(db.snapshot_mu_);
    old = db.replace_snapshot(w.snapshot);
  }
  // The replaced delta is torn down off the delta lock: a large one on the background
  // pool, a small one with the Checkpointer once the checkpoint has let go of its locks.
  retired = std::move(db.delta_);
  db.delta_.clear();
  for (const CommittedTx& tx : since) db.replay(tx);
  free_off_path(retired, retired.created_nodes().size() + retired.out_edges_added().size() >= kBackgroundFreeRecords);
  return old;
}

std::optional<uint64_t> SingleFileDb::Checkpointer::trim_end_locked(std::shared_ptr<const Snapshot> old) {
  // A snapshot still held elsewhere may read its image past the new end: keep the file.
  if (old && old.use_count() > 1) return std::nullopt;
  // Held by no one else, it reads nothing more: its teardown (its mapping and the
  // sections a collection decoded whole, hundreds of MiB on a large graph) is left to
  // the background pool while the file is cut.
  free_off_path(old, old != nullptr);
  old.reset();
  uint64_t end;
  {
    ReaderLock hl(db.log_->header_mu);
    if (__builtin_mul_overflow(db.log_->header().total_pages, uint64_t{db.settings_->page_size}, &end)) {
      return std::nullopt;
    }
  }
  if (db.log_->pager().file_length() <= end) return std::nullopt;
  return end;
}

void SingleFileDb::Checkpointer::trim_locked(std::shared_ptr<const Snapshot> old) {
  const std::optional<uint64_t> end = trim_end_locked(std::move(old));
  if (!end || !db.log_->cut_to(*end)) return;  // only space is lost
  platform::crash_point(points.trim);
}

void SingleFileDb::Checkpointer::cut_deferred() {
  const std::optional<DeferredCut> cut = std::exchange(deferred_cut, std::nullopt);
  if (!cut || !cut->file->truncate(cut->end)) return;  // only space is lost
  platform::crash_point(points.trim);
}

}  // namespace zentoq
