// A reader of the sidecar log of this test's own: the segment files' frames, their
// commit payloads, and the WAL records of each batch, decoded without the production
// code. Each logged transaction of these tests creates nodes with keys, so a transaction
// is told by its keys.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../replication/files.h"

namespace zentoq::test {

struct LoggedTx {
  uint64_t epoch = 0;
  uint64_t index = 0;
  uint16_t flags = 0;
  bool crc_ok = false;
  uint64_t tx_id = 0;
  std::vector<uint8_t> types;     // WAL record types of the batch, in order
  std::vector<std::string> keys;  // keys of its CreateNode records
  bool records_ok = true;         // every record well formed and of tx_id
};

// Frames of every "segment-*.rlog" of the sidecar, by file name, whole frames only.
inline std::vector<LoggedTx> read_log(const std::string& sidecar) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(sidecar)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("segment-") && n.ends_with(".rlog")) files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<LoggedTx> out;
  for (const auto& f : files) {
    const std::string b = slurp(f);
    size_t at = 0;
    while (at + 32 <= b.size()) {
      const uint64_t len = le_at(b, at + 24, 4);
      if (at + 32 + len > b.size()) break;
      LoggedTx t;
      t.flags = uint16_t(le_at(b, at + 6, 2));
      t.epoch = le_at(b, at + 8, 8);
      t.index = le_at(b, at + 16, 8);
      const std::string payload = b.substr(at + 32, len);
      t.crc_ok = uint32_t(le_at(b, at + 28, 4)) ==
                 uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size())));
      t.records_ok = payload.size() >= 16 && payload.substr(0, 4) == "RPL1" && le_at(payload, 12, 4) == len - 16;
      if (t.records_ok) {
        t.tx_id = le_at(payload, 4, 8);
        const std::string batch = payload.substr(16);
        size_t r = 0;
        while (r + 24 <= batch.size()) {
          const uint64_t total = le_at(batch, r, 4);
          const uint64_t plen = le_at(batch, r + 16, 4);
          if (total != plen + 24 || r + total > batch.size() || le_at(batch, r + 8, 8) != t.tx_id) {
            t.records_ok = false;
            break;
          }
          const uint8_t type = uint8_t(batch[r + 4]);
          t.types.push_back(type);
          if (type == 10 && plen >= 12) {  // CreateNode: u64 node, u32 key length, key
            const uint64_t klen = le_at(batch, r + 20 + 8, 4);
            if (12 + klen <= plen) t.keys.push_back(batch.substr(r + 20 + 12, klen));
          }
          r += (total + 7) / 8 * 8;
        }
        if (r != batch.size()) t.records_ok = false;
      }
      out.push_back(std::move(t));
      at += 32 + len;
    }
  }
  return out;
}

// The keys of the logged transactions, in log order, one string per transaction (its
// keys joined by ",").
inline std::vector<std::string> logged_keys(const std::vector<LoggedTx>& log) {
  std::vector<std::string> out;
  for (const auto& t : log) {
    std::string s;
    for (const auto& k : t.keys) s += (s.empty() ? "" : ",") + k;
    out.push_back(s);
  }
  return out;
}

}  // namespace zentoq::test
