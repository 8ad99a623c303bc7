// Crash recovery: reading the WAL back at open and sorting its records into the
// transactions that committed. Replaying them into the delta is SingleFileDb's part
// (recovery.cpp); there is no recovery mode apart from open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/snapshot/reader.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"

namespace zentoq {

// One transaction whose Commit record reached the WAL, with its records in WAL order
// (without the Begin and Commit markers).
struct CommittedTx {
  uint64_t tx_id = 0;
  std::vector<WalRecord> records;
};

namespace recovery {

// The records from the header's wal_tail to its wal_head, read through `wal` (so WAL
// pages folded in memory are seen) with one read of the area. The scan ends without
// error at a zero length, a damaged frame or a frame that would run past the area.
// InvalidWal when the positions contradict each other or the area.
Result<std::vector<WalRecord>> scan_wal(const WalBuffer& wal, const Pager& pager, const DbHeader& header);

// Where the scan of scan_wal stopped early (`stop` < wal_head): the offset of an intact
// frame between `stop` and wal_head whose transaction id is at least `min_tx_id`, if
// any. One means the WAL is damaged at `stop`, not torn: frames the header counts as
// written follow the bad one. Frames of an older WAL generation left in the area after
// a checkpoint carry lower transaction ids, hence the bar (0 when no frame preceded).
Result<std::optional<uint64_t>> intact_frame_after(const WalBuffer& wal, const Pager& pager, const DbHeader& header,
                                                   uint64_t stop, uint64_t min_tx_id);

// The committed transactions in the order of their Commit records. Begin opens a list
// (dropping an open one of the same id), Commit closes it as committed, Rollback drops
// it; records outside an open list, and lists still open at the end, are dropped.
std::vector<CommittedTx> committed_transactions(std::vector<WalRecord> records);

// The chunk size for the snapshot CRC from ZENTOQ_SNAPSHOT_CRC_CHUNK_BYTES: an optional
// "+" and decimal digits within u64, not 0. Anything else means no chunking.
std::optional<uint64_t> snapshot_crc_chunk_bytes();
// The same rule on a given text (nullopt = variable unset).
std::optional<uint64_t> parse_crc_chunk_bytes(const char* text);

}  // namespace recovery
}  // namespace zentoq
