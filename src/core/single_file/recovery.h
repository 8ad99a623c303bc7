// Crash recovery: reading the WAL back at open and sorting its records into the
// transactions that committed. Replaying them into the delta is SingleFileDb's part
// (recovery.cpp); there is no recovery mode apart from open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/header/header.h"
#include "core/pager/pager.h"
#include "core/snapshot/reader.h"
#include "core/wal/buffer.h"
#include "core/wal/record.h"
#include "platform/mapping.h"
#include "util/binary.h"

namespace zentoq {

// WAL bytes read at open, when they cannot be viewed in the file (see scan_stretches).
using WalBytes = platform::PageBytes;

// One transaction whose Commit record reached the WAL, with its records in WAL order
// (without the Begin and Commit markers), viewed where they lie in a CommittedLog:
// either as the frames of its id in `frames` (the checked WAL bytes between its Begin
// and its Commit, where records of no committed transaction may lie too), or, when
// the log was grouped record by record, as `records`.
struct CommittedTx {
  uint64_t tx_id = 0;
  std::span<const WalFrame> records;
  std::span<const uint8_t> frames;

  // Calls f(const WalFrame&) for each record, in WAL order.
  template <typename F>
  void for_each_record(F&& f) const {
    for (const WalFrame& r : records) f(r);
    for (size_t pos = 0; pos < frames.size();) {
      const auto [r, next] = WalRecord::view_checked(frames, pos);
      pos = next;
      if (r.tx_id != tx_id || r.type == WalRecordType::Begin || r.type == WalRecordType::Commit ||
          r.type == WalRecordType::Rollback)
        continue;
      f(r);
    }
  }
};

// The committed transactions of a WAL and the storage their records view: moving the
// log keeps every view valid; copying it is not allowed.
struct CommittedLog {
  std::vector<CommittedTx> txs;                   // in the order of their Commit records
  std::vector<WalFrame> frames;                   // one run per transaction grouped record by record
  WalBytes bytes;                                 // WAL bytes read at open, which the views point into
  std::shared_ptr<const platform::Mapping> file;  // or the file's mapping they view
  std::vector<WalRecord> records;                 // or the records handed to committed_transactions

  CommittedLog() = default;
  CommittedLog(CommittedLog&&) = default;
  CommittedLog& operator=(CommittedLog&&) = default;
  CommittedLog(const CommittedLog&) = delete;
  CommittedLog& operator=(const CommittedLog&) = delete;
};

namespace recovery {

// Stretches of WAL positions read at open, each read with one read request into one
// buffer, and their frames checked where they lie.
// A stretch's scan ends without error at a zero length, a damaged frame or a frame that
// would run past the stretch.
struct WalScan {
  struct Stretch {
    uint64_t from = 0;                      // WAL position of the stretch's first byte
    uint64_t to = 0;                        // end (clamped to the area)
    uint64_t stop = 0;                      // where its scan ended: `to` when every frame was intact
    std::span<const uint8_t> bytes;         // its bytes, from `from` to `to`
    size_t first_frame = 0, end_frame = 0;  // the numbers of its frames, counted over the stretches
    uint64_t min_tx_id = UINT64_MAX;        // the lowest transaction id of its frames
  };
  WalBytes bytes;                                 // the stretches' bytes, read
  std::shared_ptr<const platform::Mapping> file;  // or the mapping they view
  std::vector<Stretch> stretches;
};

// The bytes of WAL positions [from, to) for each given pair, as far as the area goes:
// what scan_stretches reads or views.
uint64_t stretches_size(const WalBuffer& wal, std::span<const std::pair<uint64_t, uint64_t>> ranges);

// Reads and scans [from, to) for each given pair, in order.
//
// Given `file`, a mapping of the whole file, the stretches view their bytes there
// instead, when all of them lie inside it and no WAL page waits in memory: the file's
// cached pages are mapped, where a read would first have fresh memory zeroed and then
// copy them in, which costs more than the scan and the replay together on a WAL of tens
// of megabytes. The views see later writes to the file, so only a caller that is done
// with them before it writes to the WAL may pass one.
Result<WalScan> scan_stretches(const WalBuffer& wal, const Pager& pager,
                               std::span<const std::pair<uint64_t, uint64_t>> ranges,
                               std::shared_ptr<const platform::Mapping> file = nullptr);

// The intact frames of a stretch, in order, as views into the scan's bytes.
std::vector<WalFrame> intact_frames(const WalScan::Stretch& st);

// The header's [wal_tail, wal_head), checked: InvalidWal when the positions contradict
// each other or the area.
Result<std::pair<uint64_t, uint64_t>> primary_stretch(const WalBuffer& wal, const DbHeader& header);

// The records of the intact frames from the start of [from, to) (as copies), read in
// one piece as above.
Result<std::vector<WalRecord>> scan_records(const WalBuffer& wal, const Pager& pager,
                                            std::pair<uint64_t, uint64_t> stretch);
// The records from the header's wal_tail to its wal_head, as scan_records reads them.
Result<std::vector<WalRecord>> scan_wal(const WalBuffer& wal, const Pager& pager, const DbHeader& header);

// Where the scan of stretch `i` stopped early (stop < to): the WAL position of an intact
// frame between its stop and its end, or in a later stretch, whose transaction id is at
// least `min_tx_id`, if any. One means the WAL is damaged at the stop, not torn: frames
// the header counts as written follow the bad one. Frames of an older WAL generation
// left in the area after a checkpoint carry lower transaction ids, hence the bar (0 when
// no frame preceded).
std::optional<uint64_t> intact_frame_after(const WalScan& scan, size_t i, uint64_t min_tx_id);

// The Commit records among the intact frames (transaction id at least `min_tx_id`) from
// WAL position `from`, inside stretch `i` or a later one, to the end of the last
// stretch, found as intact_frame_after finds them: what a cut at the damage before
// `from` drops.
uint64_t commits_after(const WalScan& scan, size_t i, uint64_t from, uint64_t min_tx_id);

// The committed transactions in the order of their Commit records. Begin opens a list
// (dropping an open one of the same id), Commit closes it as committed, Rollback drops
// it; records outside an open list, and lists still open at the end, are dropped. The
// records are grouped with passes over arrays: no allocation per record. The log keeps
// `records`.
CommittedLog committed_transactions(std::vector<WalRecord> records);
// The same over stretches of checked frames (each a whole run of intact frames), in log
// order, which the caller keeps. Transactions are found by the positions of their Begin
// and Commit frames alone: nothing is kept per record. When committed transactions
// overlap or one runs from a stretch into the next (never the case for the engine's own
// writers, which log one transaction at a time), the records are grouped one by one.
CommittedLog committed_transactions(std::span<const std::span<const uint8_t>> stretches);
// The same over the intact frames of the first `kept` stretches of a scan; the log takes
// the scan's bytes over.
CommittedLog committed_transactions(WalScan& scan, size_t kept);

// The chunk size for the snapshot CRC from ZENTOQ_SNAPSHOT_CRC_CHUNK_BYTES: an optional
// "+" and decimal digits within u64, not 0. Anything else means no chunking.
std::optional<uint64_t> snapshot_crc_chunk_bytes();
// The same rule on a given text (nullopt = variable unset).
std::optional<uint64_t> parse_crc_chunk_bytes(const char* text);

}  // namespace recovery
}  // namespace zentoq
