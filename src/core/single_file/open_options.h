// The settings record handed to SingleFileDb::open. The host binding fills every field
// (its defaults are the member initialisers below); the engine takes the record by value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache_manager.h"
#include "core/snapshot/writer.h"

namespace zentoq {

// Durability of a commit.
//   Full:   WAL pages written and synced, then the header written and synced.
//   Normal: WAL pages written, then the header written; no sync.
//   Off:    nothing written at commit; close (or a later commit) writes it.
enum class SyncMode : uint8_t { Full = 0, Normal = 1, Off = 2 };

// Strict: a snapshot image that does not parse fails the open. Salvage: its CRC is not
// checked, and an image that still does not parse is dropped with a warning.
enum class SnapshotParseMode : uint8_t { Strict = 0, Salvage = 1 };

// Given in options as the exact texts "disabled", "primary", "replica".
enum class ReplicationRole : uint8_t { Disabled = 0, Primary = 1, Replica = 2 };

std::string_view replication_role_name(ReplicationRole r);

struct SingleFileOpenOptions {
  // Read by the MVCC set-up, which applies its own defaults when absent.
  std::optional<uint64_t> mvcc_gc_interval_ms;
  std::optional<uint64_t> mvcc_retention_ms;
  std::optional<uint64_t> mvcc_max_chain_depth;
  // No host option fills it; passed on unchanged to the primary replication set-up.
  std::optional<uint64_t> replication_primary_extra;
  std::optional<uint64_t> replication_segment_max_bytes;
  std::optional<uint64_t> replication_retention_min_entries;
  std::optional<uint64_t> replication_retention_min_ms;
  // Absent: no cache manager at all.
  std::optional<CacheOptions> cache;
  std::optional<std::string> replication_sidecar_path;
  std::optional<std::string> replication_source_db_path;
  std::optional<std::string> replication_source_sidecar_path;
  CompressionSettings checkpoint_compression{};
  // A power of two from 4096 to 65536: the page size of a new file.
  uint64_t page_size = 4096;
  // Bytes of the WAL area: a new file gets ceil(wal_size / page size) WAL pages and an
  // existing file must have exactly that many.
  uint64_t wal_size = 4 * 1024 * 1024;
  // When set, an existing file is opened with the WAL size it was made with and
  // `wal_size` counts only for a new file (the caller did not choose a size).
  bool wal_size_from_file = false;
  double checkpoint_threshold = 0.5;
  uint64_t group_commit_window_ms = 2;
  bool read_only = false;
  bool create_if_missing = true;
  bool mvcc = false;
  bool auto_checkpoint = true;
  bool background_checkpoint = true;
  bool group_commit_enabled = false;
  SnapshotParseMode snapshot_parse_mode = SnapshotParseMode::Strict;
  SyncMode sync_mode = SyncMode::Full;
  ReplicationRole replication_role = ReplicationRole::Disabled;
};

}  // namespace zentoq
