// What a replica's reseed reads of its source: samples of the source's position and
// file, and the private copy of the source file that the reseed opens instead of the
// live file (which a checkpoint or vacuum of the primary may shrink at any moment).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "replication/replica.h"

namespace zentoq::replication {

inline constexpr uint32_t kReseedMaxAttempts = 20;
inline constexpr size_t kSourceReadChunkBytes = 65536;
// The private copy in the replica's own sidecar directory.
inline constexpr std::string_view kReseedCopyFile = "reseed-source.copy";

// The source at one moment: its manifest's epoch and head, its file's length and CRC-32.
struct SourceSample {
  uint64_t epoch = 0;
  uint64_t head_log_index = 0;
  uint64_t length = 0;
  uint32_t crc = 0;
  friend bool operator==(const SourceSample&, const SourceSample&) = default;
};

// (epoch, head log index) of the source sidecar's manifest.json.
Result<std::pair<uint64_t, uint64_t>> source_position(const ReplicaReplication& replica);
// (byte count, CRC-32) of the whole file, read in 64 KiB chunks.
Result<std::pair<uint64_t, uint32_t>> file_crc32(const std::string& path);
// Streams `from` into `to` (created or emptied, not synced), returning what file_crc32 of
// `from` would: the copy's length and CRC.
Result<std::pair<uint64_t, uint32_t>> copy_file_crc32(const std::string& from, const std::string& to);
// source_position, then file_crc32 of the source file.
Result<SourceSample> take_sample(const ReplicaReplication& replica);

}  // namespace zentoq::replication
