// The header page: page 0 of the database file.
//
// Layout (little-endian, byte offsets from the start of page 0):
//
//   offset  width  field
//   0       16     magic: "Zentoq format 1" and one zero byte (HEADER_MAGIC)
//   16      u32    page_size
//   20      u32    word_20              written 1, 1, 0 in a new file;
//   24      u32    word_24              carried unchanged on every rewrite,
//   28      u32    word_28              never interpreted
//   32      u64    change_counter       +1 before every rewrite of the header
//   40      u64    total_pages
//   48      u64    snapshot_start_page  0 = no snapshot image
//   56      u64    snapshot_page_count
//   64      u64    wal_start_page
//   72      u64    wal_page_count
//   80      u64    wal_head             byte offsets from the start of the WAL area
//   88      u64    wal_tail
//   96      u64    snapshot_generation
//   104     u64    wal_synced_end       WAL position up to which the WAL was synced, in log
//                                       order (primary region, then secondary); valid only
//                                       when wal_synced_stamp is this header's change_counter
//   112     u64    max_node_id
//   120     u64    next_tx_id
//   128     u64    last_commit_ms
//   136     u64    wal_synced_stamp     change_counter of the header that wrote
//                                       wal_synced_end; 0 = no position recorded
//   144     u64    wal_primary_head
//   152     u64    wal_secondary_head
//   160     u8     active_wal_region    0 = primary, 1 = secondary
//   161     u8     checkpoint_in_progress
//   162     14     zero
//   176     u32    header_crc: CRC-32 of bytes 0..175
//   180 ..         zero
//   ps - 4  u32    page_crc: CRC-32 of bytes 0..ps-5 (written, never verified on read)
//
// The CRCs are not kept in memory; they are computed by every serialisation.
//
// wal_synced_end: every WAL byte before it that the header's positions cover was synced
// before this header was written. A build that does not know the field carries both
// words unchanged but advances change_counter on every rewrite, so its headers carry a
// stamp that no longer matches: the position is then unknown, as in a file written before
// the field existed (both words 0).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace zentoq {

inline constexpr std::array<uint8_t, 16> HEADER_MAGIC = {'Z', 'e', 'n', 't', 'o', 'q', ' ', 'f',
                                                         'o', 'r', 'm', 'a', 't', ' ', '1', 0};

struct DbHeader {
  std::array<uint8_t, 16> magic = HEADER_MAGIC;
  uint32_t page_size = 0;
  uint32_t word_20 = 0;
  uint32_t word_24 = 0;
  uint32_t word_28 = 0;
  uint64_t change_counter = 0;
  uint64_t total_pages = 0;
  uint64_t snapshot_start_page = 0;
  uint64_t snapshot_page_count = 0;
  uint64_t wal_start_page = 0;
  uint64_t wal_page_count = 0;
  uint64_t wal_head = 0;
  uint64_t wal_tail = 0;
  uint64_t snapshot_generation = 0;
  uint64_t wal_synced_end = 0;
  uint64_t max_node_id = 0;
  uint64_t next_tx_id = 0;
  uint64_t last_commit_ms = 0;
  uint64_t wal_synced_stamp = 0;
  uint64_t wal_primary_head = 0;
  uint64_t wal_secondary_head = 0;
  uint8_t active_wal_region = 0;
  uint8_t checkpoint_in_progress = 0;

  // The header of a freshly created file: WAL area from page 1, no snapshot, next_tx_id 1.
  static DbHeader for_new_file(uint32_t page_size, uint64_t wal_page_count);

  bool operator==(const DbHeader&) const = default;
};

namespace header {

inline constexpr size_t kHeaderCrcOffset = 176;
// Pages shorter than this are refused by parse_header.
inline constexpr size_t kMinHeaderPage = 4096;

// Lays the header out into `page` (all of it is overwritten). The page must be at
// least 184 bytes so that page_crc does not overlap the fields; shorter is a Panic.
void serialize_header_into(const DbHeader& h, std::span<uint8_t> page);
// A buffer of exactly h.page_size bytes.
std::vector<uint8_t> serialize_header(const DbHeader& h);

// Checks, in order: size (InvalidSnapshot "Header too small: {} bytes"), magic
// (InvalidMagic), header CRC (CrcMismatch). Every field is then taken as stored.
Result<DbHeader> parse_header(std::span<const uint8_t> page);

// The WAL position up to which the header says the WAL was synced; nullopt when it does
// not say (no stamp, or a stamp left by a writer that did not maintain the field).
std::optional<uint64_t> synced_wal_end(const DbHeader& h);
// Records `end` as that position, stamped with the header's change_counter, or no
// position (nullopt). A header whose change_counter is 0 (a new file's) carries none.
void set_synced_wal_end(DbHeader& h, std::optional<uint64_t> end);

}  // namespace header
}  // namespace zentoq
