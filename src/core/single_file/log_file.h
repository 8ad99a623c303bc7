// LogFile: the database file as the engine writes it: the pager, page 0 (the header as
// memory knows it and the buffer it is serialised into), the WAL buffer, the file's
// writer lock, and the pages of the images whose header write failed.
//
// Locks, in the engine's rank order (util/lock_rank.h); a caller that holds several
// takes them in this order:
//    6. file lock    `file_mu`: every write to the file, page 0's buffer, the
//                    unconfirmed images
//    7. WAL lock     `wal_mu`: the WAL buffer (positions, cached pages); taken inside
//                    the file lock, since appends and flushes write through the pager
//    8. header lock  `header_mu` (shared): the header
// The locks are public so that the engine's steps that hold several of them at once can
// name them in their annotations; the state behind them is reached only through the
// operations and annotated accessors below.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/single_file/checkpoint/placement.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"
#include "platform/file.h"
#include "util/ranked_mutex.h"

namespace zentoq {

class LogFile {
 public:
  // `header`: page 0 as open read or wrote it, `page0` its bytes; the WAL buffer starts
  // at its positions.
  LogFile(Pager pager, platform::WriterLock writer_lock, const DbHeader& header, std::vector<uint8_t> page0);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  RankedMutex file_mu{LockRank::File};
  RankedMutex wal_mu{LockRank::Wal};
  mutable RankedSharedMutex header_mu{LockRank::Header};

  // ---- The file ----------------------------------------------------------------------

  Pager& pager() REQUIRES(file_mu) { return pager_; }
  // Both make every WAL byte a flush wrote durable: the synced WAL position moves up to
  // it (page 0's wal_synced_end, header.h).
  Status sync() REQUIRES(file_mu);
  Status sync_data() REQUIRES(file_mu);
  // Cuts the file to `end` bytes; the pager learns the new length the way it learns one
  // at open. Nothing may map the pages past `end` any more.
  Status cut_to(uint64_t end) REQUIRES(file_mu);
  // The pager learns `end` as cut_to teaches it, and the file, left as long as it is,
  // is returned for the caller to cut later, with no engine lock held: the pager reads
  // and writes nothing past `end`, and only a checkpoint or vacuum, which hold the run
  // lock, place pages there, so the caller must hold the run lock until it has cut.
  platform::File& forget_past(uint64_t end) REQUIRES(file_mu);

  // Pages of the images whose header write failed since page 0 was last made durable:
  // page 0 on disk may name any of them (a failed write may have reached the file, and
  // a later one that failed may not have replaced it), so no new image goes there
  // until a later header is durable.
  std::span<const PageRun> unconfirmed_images() const REQUIRES(file_mu) { return unconfirmed_images_; }
  void add_unconfirmed_image(const PageRun& pages) REQUIRES(file_mu) { unconfirmed_images_.push_back(pages); }
  // Page 0 on disk is durable and names the image the header names.
  void confirm_image() REQUIRES(file_mu) { unconfirmed_images_.clear(); }

  // ---- Page 0 ------------------------------------------------------------------------

  // `h` serialised into page 0's buffer and written, not synced. Page 0 carries the
  // synced WAL position as known now (not the one in `h`), at most `h`'s WAL head.
  Status write_header_page(const DbHeader& h) REQUIRES(file_mu);
  // The same from the header.
  Status write_header_page() REQUIRES(file_mu) REQUIRES_SHARED(header_mu) { return write_header_page(header_); }
  // After a sync that page 0 on disk does not reflect yet (it was written before the
  // sync): page 0 rewritten from the header with the synced position, and synced. Does
  // nothing when page 0 would not change.
  Status write_synced_position() REQUIRES(file_mu) REQUIRES_SHARED(header_mu);

  const DbHeader& header() const REQUIRES_SHARED(header_mu) { return header_; }
  DbHeader& edit_header() REQUIRES(header_mu) { return header_; }
  void set_header(const DbHeader& h) REQUIRES(header_mu) { header_ = h; }
  // A copy of the header, under the header lock, with the synced WAL position as page 0
  // last written (or read at open) records it.
  DbHeader read_header() const EXCLUDES(header_mu);
  // Into `h`: the WAL positions, the largest node id below `next_node_id` and the next
  // transaction id, as the next page 0 write is to carry them.
  void copy_positions_to(DbHeader& h, uint64_t next_node_id, uint64_t next_tx_id) const REQUIRES(wal_mu);
  // The same into the header.
  void take_positions(uint64_t next_node_id, uint64_t next_tx_id) REQUIRES(wal_mu, header_mu) {
    copy_positions_to(header_, next_node_id, next_tx_id);
  }
  // A commit's header: take_positions, then `commit_ms` (with MVCC the commit
  // timestamp) as the last commit's time and the change counter one up.
  void note_commit(uint64_t next_node_id, uint64_t next_tx_id, uint64_t commit_ms) REQUIRES(wal_mu, header_mu);

  // ---- The WAL -----------------------------------------------------------------------

  WalBuffer& wal() REQUIRES(wal_mu) { return wal_; }
  const WalBuffer& wal() const REQUIRES(wal_mu) { return wal_; }
  // WalBuffer's appends at the active region's head, into cached pages.
  Result<uint64_t> append_record(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload)
      REQUIRES(file_mu, wal_mu) {
    return wal_.append_record(type, tx_id, payload, pager_);
  }
  Result<uint64_t> append_frames(std::span<const uint8_t> frames, uint64_t keep_free = 0) REQUIRES(file_mu, wal_mu) {
    return wal_.append_frames(frames, pager_, keep_free);
  }
  // The dirty WAL pages into the file, not synced.
  Status flush_wal() REQUIRES(file_mu, wal_mu);
  // The dirty WAL pages, then page 0 from the header, not synced: afterwards the file
  // as its other readers see it holds every record in the buffer.
  Status write_wal_and_header() REQUIRES(file_mu, wal_mu) REQUIRES_SHARED(header_mu);
  // The error of a transaction whose `frame_bytes` of records (without its Begin and
  // Commit records) did not fit the active WAL region. WalBufferFull as it is when a
  // checkpoint would make room for it: an empty primary region (what a checkpoint
  // leaves) holds the whole transaction and, while it is still `open`, the secondary
  // region holds its records so far (a checkpoint run meanwhile carries them there).
  // Otherwise a text that starts "Transaction needs", naming the bytes it needs (at
  // least, when it is still open and may log more), and, when no region of this file
  // holds them, the wal_size of a new file that would.
  DbError wal_full_error(uint64_t frame_bytes, bool open) const REQUIRES(wal_mu);
  // Zeroes the WAL bytes between each region's head and its high-water mark and syncs
  // (buffer.h), so that no frame of an earlier WAL generation lies where new frames go;
  // the marks stay when it fails. When the last page 0 write failed, page 0 on disk may
  // still name what is to be zeroed (an older layout of the regions): page 0 naming the
  // current positions, over WAL pages synced first, is made durable before anything is
  // zeroed.
  Status zero_stale_wal() REQUIRES(file_mu, wal_mu) REQUIRES_SHARED(header_mu);
  // The same before a commit appends its records: a zeroing that failed after a
  // checkpoint is retried before a commit's page 0 can name a head over those bytes.
  // Cheap when nothing is stale.
  Status zero_stale_wal_before_commit() REQUIRES(file_mu, wal_mu) EXCLUDES(header_mu) {
    if (!wal_.has_stale_frames()) return {};
    ReaderLock hl(header_mu);
    return zero_stale_wal();
  }

 private:
  // The file's, from page 0; fixed.
  const uint32_t page_size_;
  Pager pager_ GUARDED_BY(file_mu);
  // Page 0 as last serialised; reused by every header write.
  std::vector<uint8_t> header_page_ GUARDED_BY(file_mu);
  // Page 0 as the file holds it (as open read or wrote it, then each header written
  // whole); empty when unknown, as after a failed write. A header write of these very
  // bytes is skipped, so that closing a handle that changed nothing dirties no page: its
  // sync then finds nothing to write.
  std::vector<uint8_t> page0_on_file_ GUARDED_BY(file_mu);
  // The file's writer lock (none for a read-only engine). Declared after the pager so
  // that it is released while the pager's descriptor is still open.
  platform::WriterLock writer_lock_;
  DbHeader header_ GUARDED_BY(header_mu);
  WalBuffer wal_ GUARDED_BY(wal_mu);
  std::vector<PageRun> unconfirmed_images_ GUARDED_BY(file_mu);

  // How far the WAL is durable, as WAL positions in log order (the primary region, then
  // the secondary one; the WAL only grows in that order until a checkpoint, vacuum or
  // open moves its head back, which starts it over):
  //   written   every byte before it is in the file: the head at the last flush;
  //   synced    every byte before it is durable: `written` at the last sync; nullopt
  //             while unknown (page 0 at open did not say, and nothing was synced since).
  // A head moved back by a flush or a page 0 write starts the WAL over: synced and
  // written come down with it, as nothing past the new head is in use.
  uint64_t wal_written_ GUARDED_BY(file_mu) = 0;
  std::optional<uint64_t> wal_synced_ GUARDED_BY(file_mu);
  // The WAL head of page 0 as last written (or read at open).
  uint64_t page0_wal_head_ GUARDED_BY(file_mu) = 0;
  // Page 0's record of the synced position as last written, for read_header().
  std::atomic<uint64_t> page0_synced_end_{0};
  std::atomic<uint64_t> page0_synced_stamp_{0};
  // `h` with the synced position page 0 is to carry.
  DbHeader with_synced_position(const DbHeader& h) const REQUIRES(file_mu);
  void note_synced() REQUIRES(file_mu) { wal_synced_ = wal_written_; }
};

}  // namespace zentoq
