// The WAL records of transactions that have begun but not ended, which a checkpoint
// that empties a WAL region must carry over: such a transaction may still commit, and
// replay drops a Commit whose Begin is gone.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/wal/record.h"

namespace zentoq::checkpoint {

// The frames, in WAL order, of every record that belongs to a transaction of `live`
// whose last Begin in `records` is followed by no Commit or Rollback (the Begin
// included). Records before a transaction's last Begin are left out, as replay drops
// them.
std::vector<uint8_t> open_transaction_frames(std::span<const WalFrame> records,
                                             const std::unordered_set<uint64_t>& live);

// The frames of `records`, in order.
std::vector<uint8_t> encode_frames(std::span<const WalRecord> records);

}  // namespace zentoq::checkpoint
