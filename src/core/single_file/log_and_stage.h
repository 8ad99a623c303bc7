// The write step shared by the engine's writers (nodes.cpp, edges.cpp, properties.cpp,
// labels.cpp): logging a record of the calling thread's transaction and staging its
// change. Included only by the engine files that write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/single_file/single_file_db.h"
#include "util/binary.h"

namespace zentoq {

namespace write_step {

// The item count that heads a batch payload.
inline void put_count(std::vector<uint8_t>& out, size_t n) { binary::put_u32(out, static_cast<uint32_t>(n)); }

}  // namespace write_step

template <typename Put, typename Apply>
Status SingleFileDb::log_and_apply(TxState& tx, WalRecordType type, uint64_t payload_len, Put&& put, Apply&& apply) {
  if (payload_len > WalRecord::kMaxPayload) return fail(DbError::wal_buffer_full());
  std::lock_guard tl(tx.mu);
  const size_t mark = tx.record_buffer.size();
  WalRecord::open_frame(type, tx.tx_id, payload_len, tx.record_buffer);
  std::forward<Put>(put)(tx.record_buffer);
  WalRecord::close_frame(tx.record_buffer, mark);
  ZQ_TRY(append_tx_frames(tx, mark));
  std::forward<Apply>(apply)(tx);
  return {};
}

}  // namespace zentoq
