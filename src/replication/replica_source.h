// What a replica's reseed reads of its source: samples of the source's position and
// file, and the private copy of the source file that the reseed opens instead of the
// live file (which a checkpoint or vacuum of the primary may shrink at any moment).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error.h"
#include "replication/replica.h"

namespace zentoq::replication {

inline constexpr uint32_t kReseedMaxAttempts = 20;
inline constexpr size_t kSourceReadChunkBytes = 65536;
// The private copy in the replica's own sidecar directory.
inline constexpr std::string_view kReseedCopyFile = "reseed-source.copy";

// One read of a whole file: its length, its CRC-32 (what messages show) and its XXH64.
// The CRC alone would not tell two source files apart that differ only in page 0: the
// header page ends with its own CRC, so the running CRC after it is the same for every
// valid header. The digest is compared with the CRC, never shown.
struct FileSum {
  uint64_t length = 0;
  uint32_t crc = 0;
  uint64_t digest = 0;
  friend bool operator==(const FileSum&, const FileSum&) = default;
};

// The source at one moment: its log's id, epoch and proven head, and its file's sums.
struct SourceSample {
  uint64_t epoch = 0;
  uint64_t head_log_index = 0;
  std::string log_id;
  FileSum file;
  friend bool operator==(const SourceSample&, const SourceSample&) = default;
};

// Where the source's log stands: the epoch of the source sidecar's manifest.json, the
// highest index it proves in that epoch (proven_head: frames appended after the last
// manifest store count, since the source file holds their commits and the replica may
// have applied them) and its log id.
struct SourcePosition {
  uint64_t epoch = 0;
  uint64_t head_log_index = 0;
  std::string log_id;
};
Result<SourcePosition> source_position(const ReplicaReplication& replica);
// The sums of the whole file, read in 64 KiB chunks.
Result<FileSum> file_crc32(const std::string& path);
// Streams `from` into a new file `to` (readable by this user only, replacing any old one;
// not synced), returning what file_crc32 of `from` would: the copy's sums.
Result<FileSum> copy_file_crc32(const std::string& from, const std::string& to);
// source_position, then file_crc32 of the source file.
Result<SourceSample> take_sample(const ReplicaReplication& replica);

}  // namespace zentoq::replication
