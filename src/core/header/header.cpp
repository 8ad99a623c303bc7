/*
 * Converts the database header between a DbHeader in memory and the bytes of page 0. Both
 * directions use one table of fixed offsets, so a field moved or added must change in the writer
 * and the reader together. Writing clears the page, lays out the fields and adds the two checksums
 * last; reading rejects a bad page before it fills any field. The synced WAL position depends on
 * change_counter, so a caller advances the counter first, then records the position, then
 * serialises.
 */
#include "core/header/header.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/panic.h"
#include "util/binary.h"
#include "util/checksum.h"

namespace zentoq {

namespace {

// Offsets of the u64 fields, in layout order.
constexpr size_t kChangeCounter = 32;
constexpr size_t kTotalPages = 40;
constexpr size_t kSnapshotStartPage = 48;
constexpr size_t kSnapshotPageCount = 56;
constexpr size_t kWalStartPage = 64;
constexpr size_t kWalPageCount = 72;
constexpr size_t kWalHead = 80;
constexpr size_t kWalTail = 88;
constexpr size_t kSnapshotGeneration = 96;
constexpr size_t kWalSyncedEnd = 104;
constexpr size_t kMaxNodeId = 112;
constexpr size_t kNextTxId = 120;
constexpr size_t kLastCommitMs = 128;
constexpr size_t kWalSyncedStamp = 136;
constexpr size_t kWalPrimaryHead = 144;
constexpr size_t kWalSecondaryHead = 152;
constexpr size_t kActiveWalRegion = 160;
constexpr size_t kCheckpointInProgress = 161;
// 176 + 8 = 184: four bytes for the header CRC at 176..179 and four for the page CRC, which in the
// shortest page sits at 180..183.
constexpr size_t kMinSerializedPage = header::kHeaderCrcOffset + 8;

// Covers just the first four bytes, for error reports. Two magics that differ only later, say in
// the final digit, give the same word.
uint32_t magic_word(std::span<const uint8_t> b) { return binary::read_u32_at(b, 0); }

}  // namespace

DbHeader DbHeader::for_new_file(uint32_t page_size, uint64_t wal_page_count) {
  DbHeader h;
  h.page_size = page_size;
  h.word_20 = 1;
  h.word_24 = 1;
  h.word_28 = 0;
  // The extra page is the header itself: 256 WAL pages make a file of 257.
  h.total_pages = wal_page_count + 1;
  h.wal_start_page = 1;
  h.wal_page_count = wal_page_count;
  h.next_tx_id = 1;
  return h;
}

namespace header {

void serialize_header_into(const DbHeader& h, std::span<uint8_t> page) {
  if (page.size() < kMinSerializedPage) {
    panic(fmt::format("header page of {} bytes is too small to serialise", page.size()));
  }
  // Reserved bytes and the rest of the page are covered by the checksums, so a reused buffer must
  // not leak old contents into them.
  std::fill(page.begin(), page.end(), uint8_t{0});
  std::memcpy(page.data(), h.magic.data(), h.magic.size());
  binary::write_u32_at(page, 16, h.page_size);
  binary::write_u32_at(page, 20, h.word_20);
  binary::write_u32_at(page, 24, h.word_24);
  binary::write_u32_at(page, 28, h.word_28);
  binary::write_u64_at(page, kChangeCounter, h.change_counter);
  binary::write_u64_at(page, kTotalPages, h.total_pages);
  binary::write_u64_at(page, kSnapshotStartPage, h.snapshot_start_page);
  binary::write_u64_at(page, kSnapshotPageCount, h.snapshot_page_count);
  binary::write_u64_at(page, kWalStartPage, h.wal_start_page);
  binary::write_u64_at(page, kWalPageCount, h.wal_page_count);
  binary::write_u64_at(page, kWalHead, h.wal_head);
  binary::write_u64_at(page, kWalTail, h.wal_tail);
  binary::write_u64_at(page, kSnapshotGeneration, h.snapshot_generation);
  binary::write_u64_at(page, kWalSyncedEnd, h.wal_synced_end);
  binary::write_u64_at(page, kMaxNodeId, h.max_node_id);
  binary::write_u64_at(page, kNextTxId, h.next_tx_id);
  binary::write_u64_at(page, kLastCommitMs, h.last_commit_ms);
  binary::write_u64_at(page, kWalSyncedStamp, h.wal_synced_stamp);
  binary::write_u64_at(page, kWalPrimaryHead, h.wal_primary_head);
  binary::write_u64_at(page, kWalSecondaryHead, h.wal_secondary_head);
  binary::write_u8_at(page, kActiveWalRegion, h.active_wal_region);
  binary::write_u8_at(page, kCheckpointInProgress, h.checkpoint_in_progress);
  binary::write_u32_at(page, kHeaderCrcOffset, crc32(page.first(kHeaderCrcOffset)));
  // Comes last because this sum includes the header CRC just written. In a 4096-byte page it
  // covers bytes 0..4091 and is stored at 4092.
  const size_t crc_at = page.size() - 4;
  binary::write_u32_at(page, crc_at, crc32(page.first(crc_at)));
}

std::vector<uint8_t> serialize_header(const DbHeader& h) {
  std::vector<uint8_t> page(h.page_size);
  serialize_header_into(h, page);
  return page;
}

// The fields and their CRC end at byte 180, so the first 4096 bytes suffice even when the file's
// pages are larger and their size is not yet known.
Result<DbHeader> parse_header(std::span<const uint8_t> page) {
  if (page.size() < kMinHeaderPage) {
    return fail(DbError::invalid_snapshot(fmt::format("Header too small: {} bytes", page.size())));
  }
  // Tested before the CRC, so that a file of another kind is reported as such and not as a damaged
  // header.
  if (!std::equal(HEADER_MAGIC.begin(), HEADER_MAGIC.end(), page.begin())) {
    return fail(DbError::invalid_magic(magic_word(HEADER_MAGIC), magic_word(page)));
  }
  const uint32_t stored = binary::read_u32_at(page, kHeaderCrcOffset);
  const uint32_t computed = crc32(page.first(kHeaderCrcOffset));
  if (stored != computed) return fail(DbError::crc_mismatch(stored, computed));

  DbHeader h;
  std::copy_n(page.begin(), h.magic.size(), h.magic.begin());
  h.page_size = binary::read_u32_at(page, 16);
  h.word_20 = binary::read_u32_at(page, 20);
  h.word_24 = binary::read_u32_at(page, 24);
  h.word_28 = binary::read_u32_at(page, 28);
  h.change_counter = binary::read_u64_at(page, kChangeCounter);
  h.total_pages = binary::read_u64_at(page, kTotalPages);
  h.snapshot_start_page = binary::read_u64_at(page, kSnapshotStartPage);
  h.snapshot_page_count = binary::read_u64_at(page, kSnapshotPageCount);
  h.wal_start_page = binary::read_u64_at(page, kWalStartPage);
  h.wal_page_count = binary::read_u64_at(page, kWalPageCount);
  h.wal_head = binary::read_u64_at(page, kWalHead);
  h.wal_tail = binary::read_u64_at(page, kWalTail);
  h.snapshot_generation = binary::read_u64_at(page, kSnapshotGeneration);
  h.wal_synced_end = binary::read_u64_at(page, kWalSyncedEnd);
  h.max_node_id = binary::read_u64_at(page, kMaxNodeId);
  h.next_tx_id = binary::read_u64_at(page, kNextTxId);
  h.last_commit_ms = binary::read_u64_at(page, kLastCommitMs);
  h.wal_synced_stamp = binary::read_u64_at(page, kWalSyncedStamp);
  h.wal_primary_head = binary::read_u64_at(page, kWalPrimaryHead);
  h.wal_secondary_head = binary::read_u64_at(page, kWalSecondaryHead);
  h.active_wal_region = binary::read_u8_at(page, kActiveWalRegion);
  h.checkpoint_in_progress = binary::read_u8_at(page, kCheckpointInProgress);
  return h;
}

std::optional<uint64_t> synced_wal_end(const DbHeader& h) {
  // With counter 7 and stamp 7 the position holds; a rewrite that moves the counter to 8 without
  // restamping voids it. The zero test is needed because a new header has both at 0 and would
  // otherwise match.
  if (h.wal_synced_stamp == 0 || h.wal_synced_stamp != h.change_counter) return std::nullopt;
  return h.wal_synced_end;
}

void set_synced_wal_end(DbHeader& h, std::optional<uint64_t> end) {
  // A stamp of 0 means no position, so a counter of 0 cannot serve as one. Both words are cleared
  // to leave no stale position behind.
  if (!end || h.change_counter == 0) {
    h.wal_synced_end = 0;
    h.wal_synced_stamp = 0;
    return;
  }
  h.wal_synced_end = *end;
  h.wal_synced_stamp = h.change_counter;
}

}  // namespace header
}  // namespace zentoq
