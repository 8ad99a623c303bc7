// The WAL buffer: positions inside the WAL area and a cache of dirty WAL pages.
//
// The WAL area is `wal_page_count` whole pages from `wal_start_page`. Positions are byte
// offsets from the start of the area (file offset = area offset + position). The area
// is split in two regions:
//
//   0 ............................ primary size ................ area size
//   |  primary region (3/4, floor)  |  secondary region (the rest)  |
//   tail ... primary head            secondary start ... secondary head
//
// The primary region takes records in normal operation; the secondary one takes
// commits while a background checkpoint rewrites the snapshot. Invariants kept by
// every append: primary head <= primary size, secondary start <= secondary head <=
// area size, head = the active region's head, frames start at multiples of 8.
//
// Appends go into cached pages; nothing reaches the file before flush(), and flush()
// does not sync. The buffer holds no pager: callers pass the engine's pager (and hold
// the file lock, then the WAL lock). It has no lock of its own and is not safe for
// concurrent use, const calls included (they remember the last page found).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/wal/record.h"

namespace zentoq {

class WalBuffer {
 public:
  enum class Region : uint8_t { Primary = 0, Secondary = 1 };

  // Positions and the region split from the header; no dirty pages.
  static WalBuffer from_header(const DbHeader& h);
  // The primary region of an area of `area_size` bytes.
  static uint64_t primary_size_of(uint64_t area_size);
  // The smallest area of whole pages whose primary region holds `primary` bytes.
  static uint64_t area_size_for_primary(uint64_t primary, uint32_t page_size);
  // Which of the region invariants above the positions break, or null when they hold.
  // Every page 0 this engine writes holds them; open refuses one that does not.
  const char* broken_invariant() const;

  // Appends one frame at the head of the active region and returns the new head.
  // WalBufferFull (nothing moves) when the region has less room than the frame.
  Result<uint64_t> append_record(const WalRecord& rec, Pager& pager);
  Result<uint64_t> append_record(WalRecordType type, uint64_t tx_id, std::span<const uint8_t> payload, Pager& pager);
  // Appends already encoded frames (a bulk transaction's records) at the head of the
  // active region: Internal "WAL batch bytes must be alignment-sized" unless the length
  // is a multiple of 8, WalBufferFull when they do not fit with `keep_free` bytes of the
  // region left after them. Returns the new head.
  Result<uint64_t> append_frames(std::span<const uint8_t> frames, Pager& pager, uint64_t keep_free = 0);

  // Copies `bytes` into the cached pages at `file_offset`, first loading from the file
  // the (at most two) partly covered pages that are not cached yet; a page the run covers
  // whole is not read. On error nothing cached has changed content.
  Status write_bytes(uint64_t file_offset, std::span<const uint8_t> bytes, const Pager& pager);
  // The bytes at `file_offset`: cached pages where present, else the file's pages.
  // Never fills the cache.
  Result<std::vector<uint8_t>> read_bytes(uint64_t file_offset, uint64_t length, const Pager& pager) const;
  Status read_bytes_into(uint64_t file_offset, std::span<uint8_t> out, const Pager& pager) const;
  // Writes every cached page and empties the cache. On a write failure the cache keeps
  // all its pages (a later flush writes them again). No sync.
  Status flush(Pager& pager);

  // The records of a region in file order, up to the first zero length, damaged frame
  // or frame that would run past the end of the WAL area. Primary: tail .. primary
  // head; secondary: secondary start .. secondary head.
  Result<std::vector<WalRecord>> scan_region(Region region, const Pager& pager) const;
  // Moves every record of both regions (primary ones first) to an empty primary region
  // and makes it active. Scan errors change nothing; WalBufferFull when they do not fit.
  Status consolidate_regions(Pager& pager);

  // Positions.
  uint64_t head() const { return head_; }
  uint64_t tail() const { return tail_; }
  uint64_t area_offset() const { return area_offset_; }
  uint64_t area_size() const { return area_size_; }
  uint32_t page_size() const { return page_size_; }
  uint64_t primary_size() const { return primary_size_; }
  uint64_t secondary_start() const { return secondary_start_; }
  uint64_t secondary_size() const { return secondary_size_; }
  uint64_t primary_head() const { return primary_head_; }
  uint64_t secondary_head() const { return secondary_head_; }
  uint8_t active_region() const { return active_region_; }
  bool secondary_active() const { return active_region_ != 0; }
  // Room left in the active region, 0 when its head lies outside it.
  uint64_t room() const;
  size_t dirty_page_count() const { return dirty_.size(); }
  bool is_dirty(uint32_t page) const { return find(page) != nullptr; }

  // Empty primary region, active: heads and tail 0, secondary head = secondary start.
  // Cached pages are kept.
  void reset_positions();
  // Forgets every cached page unwritten.
  void drop_dirty_pages();
  // Makes the secondary (primary) region active; head = that region's head.
  void activate_secondary();
  void activate_primary();
  // wal_head, wal_tail, wal_primary_head, wal_secondary_head, active_wal_region.
  void copy_positions_to(DbHeader& h) const;

  // High-water marks: how far each region may hold frames written since its stale
  // frames were last zeroed. Past a region's head and below its mark lie frames of an
  // earlier WAL generation (or of a cut tail) that still pass their CRC: a header that
  // later covers that stretch while the pages that replace them are lost in a power cut
  // would let recovery replay them. A checkpoint that moves a head back zeroes
  // [head, mark) and syncs before anything new can be written there.
  struct HighWater {
    uint64_t primary = 0;
    uint64_t secondary = 0;
  };
  HighWater high_water() const { return {primary_high_, secondary_high_}; }
  // Raises the marks to at least `hw` (a buffer built from a header starts at the heads).
  void raise_high_water(HighWater hw);
  // Raises each mark past the last non-zero byte of its region in the file: frames
  // written after the last durable header, left by a crash, and whatever a zeroing that
  // a power cut interrupted kept, which may lie past pages it did zero. Reads the file
  // (not the cached pages) where it may hold data: the ranges a zeroing left are passed
  // over unread where the file system keeps them as holes or unwritten ranges.
  Status extend_high_water(const Pager& pager);
  // True when some region has bytes between its head and its mark.
  bool has_stale_frames() const;
  // Zeroes [head, mark) of both regions: cached pages in place, whole pages straight to
  // the file in large writes, partly covered pages through the cache. No sync; the
  // marks stay until the caller has synced and calls forget_stale_frames().
  Status zero_stale_frames(Pager& pager);
  // Marks = heads: what lay past them is zero on disk.
  void forget_stale_frames();

 private:
  struct DirtyPage {
    uint32_t page;
    std::vector<uint8_t> bytes;
  };

  // One file page remembered while a run of reads walks forward.
  struct CleanPage {
    uint64_t page = UINT64_MAX;
    std::vector<uint8_t> bytes;
  };

  const DirtyPage* find(uint32_t page) const;
  DirtyPage* find(uint32_t page);
  Status check_pager(const Pager& pager) const;
  Status read_into(uint64_t file_offset, std::span<uint8_t> out, const Pager& pager, CleanPage& clean) const;
  // Writes `frame` at the active region's head and advances that head and `head`.
  Result<uint64_t> place(std::span<const uint8_t> frame, Pager& pager);
  // write_bytes, except that a run of kWriteThroughBytes or more whole pages goes to the
  // file at once rather than into cached pages.
  Status store(uint64_t file_offset, std::span<const uint8_t> bytes, Pager& pager);
  // The end of the last non-zero byte the file holds in area bytes [from, to), or `from`.
  Result<uint64_t> nonzero_end(uint64_t from, uint64_t to, const Pager& pager) const;
  // Walks whole frames from `pos` while it is below `end`, reading no byte at or past
  // `limit` (an area offset); f(frame bytes) returns false to stop at that frame.
  // Returns the position after the last frame f accepted.
  template <typename F>
  Result<uint64_t> walk_frames(uint64_t pos, uint64_t end, uint64_t limit, const Pager& pager, F&& f) const;
  // Zeroes area bytes [from, to).
  Status zero_range(uint64_t from, uint64_t to, Pager& pager);
  // Debug builds: panics unless the region invariants above hold. Called where they are
  // established (after an append, after reset_positions and a switch of the active
  // region); positions read from a damaged
  // header may break them before that, which room() then refuses to append to.
  void check_invariants() const;

  uint64_t area_offset_ = 0;
  uint64_t area_size_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint32_t page_size_ = 0;
  uint64_t primary_size_ = 0;
  uint64_t secondary_start_ = 0;
  uint64_t secondary_size_ = 0;
  uint64_t primary_head_ = 0;
  uint64_t secondary_head_ = 0;
  uint8_t active_region_ = 0;
  uint64_t primary_high_ = 0;
  uint64_t secondary_high_ = 0;

  std::vector<DirtyPage> dirty_;             // sorted by page number
  std::vector<std::vector<uint8_t>> spare_;  // page buffers kept for reuse after a flush
  std::vector<uint8_t> scratch_;             // the frame being appended
  mutable size_t last_hit_ = 0;              // index in dirty_ of the last page found
};

}  // namespace zentoq
