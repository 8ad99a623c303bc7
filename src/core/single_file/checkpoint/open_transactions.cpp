/*
 * Re-encodes the records of live transactions that have not ended. A scan hands each record to a
 * handler that keeps only positions, and the positions left open at the end are filtered, sorted
 * and encoded from the original records.
 */
#include "core/single_file/checkpoint/open_transactions.h"

#include <algorithm>
#include <unordered_map>

#include "core/wal/visit.h"

namespace zentoq::checkpoint {

namespace {

// Transaction id -> positions in the scanned records since its last Begin. Reads only
// the markers and the transaction ids, never a payload.
class OpenTransactionScan final : public WalRecordHandler {
 public:
  // The position of the record visited next.
  size_t at = 0;
  std::unordered_map<uint64_t, std::vector<size_t>> open;

  bool wants_payloads() const override { return false; }
  // A repeated Begin replaces the list: Begin at 0, change at 1, Begin at 4 and change at 6 leave
  // {4, 6}.
  void begin(uint64_t tx_id) override { open[tx_id] = {at}; }
  void commit(uint64_t tx_id) override { open.erase(tx_id); }
  void rollback(uint64_t tx_id) override { open.erase(tx_id); }
  void change(uint64_t tx_id, WalRecordType) override {
    if (auto it = open.find(tx_id); it != open.end()) it->second.push_back(at);
  }
};

}  // namespace

std::vector<uint8_t> open_transaction_frames(std::span<const WalFrame> records,
                                             const std::unordered_set<uint64_t>& live) {
  OpenTransactionScan scan;
  // The handler reads its position from `at`, so `at` must name the record being visited.
  for (; scan.at < records.size(); ++scan.at) {
    const WalFrame& r = records[scan.at];
    (void)visit(r.type, r.tx_id, r.payload, scan);
  }
  std::vector<size_t> keep;
  for (const auto& [tx_id, positions] : scan.open) {
    if (live.contains(tx_id)) keep.insert(keep.end(), positions.begin(), positions.end());
  }
  // The map has no order and transactions interleave: {2, 5} and {3} must come out as 2, 3, 5.
  std::sort(keep.begin(), keep.end());
  std::vector<uint8_t> frames;
  for (size_t i : keep) WalRecord::encode_frame_into(records[i].type, records[i].tx_id, records[i].payload, frames);
  return frames;
}

std::vector<uint8_t> encode_frames(std::span<const WalRecord> records) {
  std::vector<uint8_t> frames;
  for (const WalRecord& r : records) r.encode_into(frames);
  return frames;
}

}  // namespace zentoq::checkpoint
