#include "core/single_file/checkpoint/open_transactions.h"

#include <algorithm>
#include <unordered_map>

namespace zentoq::checkpoint {

std::vector<uint8_t> open_transaction_frames(std::span<const WalRecord> records,
                                             const std::unordered_set<uint64_t>& live) {
  // Transaction id -> positions in `records` since its last Begin.
  std::unordered_map<uint64_t, std::vector<size_t>> open;
  for (size_t i = 0; i < records.size(); ++i) {
    const WalRecord& r = records[i];
    switch (r.type) {
      case WalRecordType::Begin:
        open[r.tx_id] = {i};
        break;
      case WalRecordType::Commit:
      case WalRecordType::Rollback:
        open.erase(r.tx_id);
        break;
      default:
        if (auto it = open.find(r.tx_id); it != open.end()) it->second.push_back(i);
        break;
    }
  }
  std::vector<size_t> keep;
  for (const auto& [tx_id, positions] : open) {
    if (live.contains(tx_id)) keep.insert(keep.end(), positions.begin(), positions.end());
  }
  std::sort(keep.begin(), keep.end());
  std::vector<uint8_t> frames;
  for (size_t i : keep) records[i].encode_into(frames);
  return frames;
}

std::vector<uint8_t> encode_frames(std::span<const WalRecord> records) {
  std::vector<uint8_t> frames;
  for (const WalRecord& r : records) r.encode_into(frames);
  return frames;
}

}  // namespace zentoq::checkpoint
