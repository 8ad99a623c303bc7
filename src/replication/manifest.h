// manifest.json: the primary's description of its log (epoch, head, floor, segments),
// wrapped in an envelope that carries a CRC-32 of the manifest's compact JSON.
//
//   {"version":1,"payload_crc32":N,"manifest":{"version":1,"epoch":E,"head_log_index":H,
//    "retained_floor":F,"active_segment_id":A,"segments":[{"id":..,"start_log_index":..,
//    "end_log_index":..,"size_bytes":..},...]}}
//
// The checksum covers the manifest object's bytes exactly as embedded; a reader checks
// it against its own re-serialisation of the values it decoded, so white space, key
// order and unknown keys in a hand-edited file do not matter, only the values do.
//
// The envelope carries one more key after the manifest, "log_id": 32 lower-case hex
// digits drawn when the sidecar is created, 96 random bits and a CRC-32 of their digits
// (so a damaged id fails the load). It names the log: a
// replica records it beside its cursor, and a log with another id (a sidecar replaced,
// or recreated after its manifest was lost) is not the one the cursor counts in, so the
// replica asks for a reseed instead of reading positions that mean other frames. It
// sits outside the checksummed object, so a reader that knows only the manifest skips
// it and still checks the checksum.
//
// A last key, "database", names the database file the log belongs to, recorded by its
// primary: {"path":"/canonical/path","device":D,"inode":I}. Only that file may append
// to the log; another one's commits would be frames of a different graph under the same
// log id. Files written before it existed have none; the next primary open records it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentoq::replication {

// More than manifest.json ever holds: some two million segment entries.
inline constexpr uint64_t kManifestMaxBytes = uint64_t{256} << 20;

struct SegmentMeta {
  uint64_t id = 0;
  uint64_t start_log_index = 0;
  uint64_t end_log_index = 0;  // start_log_index - 1 while empty
  uint64_t size_bytes = 0;
  friend bool operator==(const SegmentMeta&, const SegmentMeta&) = default;
};

// The database file a log belongs to: its canonical path when last opened as primary (as
// text, invalid UTF-8 replaced), and the device and inode numbers that identify it.
struct DatabaseFileId {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const DatabaseFileId&, const DatabaseFileId&) = default;
};

struct ReplicationManifest {
  uint32_t version = 1;  // written as read; not checked
  uint64_t epoch = 1;
  uint64_t head_log_index = 0;
  uint64_t retained_floor = 0;
  uint64_t active_segment_id = 1;
  std::vector<SegmentMeta> segments;
  // The envelope's "log_id"; empty when the file has none (written before ids existed).
  std::string log_id;
  // The envelope's "database"; absent when the file has none.
  std::optional<DatabaseFileId> database;

  friend bool operator==(const ReplicationManifest&, const ReplicationManifest&) = default;

  // The manifest of a new sidecar: epoch 1, segment 1 empty, a new log id.
  static ReplicationManifest fresh();
  // 32 hex digits: 24 of fresh random bits, then their check.
  static std::string new_log_id();

  // Compact JSON of the manifest object.
  std::string serialize() const;
  // The whole manifest.json content: envelope with version 1 and the checksum.
  std::string envelope_bytes() const;

  // Creates the parent directories and replaces the file atomically.
  static Status store(const std::string& path, const ReplicationManifest& m);
  // Reads, decodes and checks the envelope version and checksum.
  static Result<ReplicationManifest> load(const std::string& path);
  // Decodes manifest.json content (the checks of load without the file read).
  static Result<ReplicationManifest> decode(std::string_view text);
  // What a replica follows: load, and a manifest that position_fault finds wanting
  // refused (InvalidReplicationState naming the file), so that no position or reseed
  // demand is taken from values no primary writes.
  static Result<ReplicationManifest> load_log(const std::string& path);

  // What keeps the manifest's positions from describing any log, as the words that
  // follow "replication manifest <path>": a head or active segment id with no room left
  // to grow, epoch 0 over logged frames, or a retained floor above the head. None when
  // they can. No primary stores such a manifest: it refuses one at open and keeps these
  // while it appends.
  std::optional<std::string> position_fault() const;
  // position_fault, and segment entries that disagree with the head or with each other
  // (ascending ids, contiguous index ranges, the active segment listed last and ending
  // at the head; an empty list stands for the active segment alone): what a primary
  // checks before it appends. A replica reads the segment list loosely (an entry's end
  // may lag behind its file, and hand-written manifests list ends of 0).
  std::optional<std::string> log_fault() const;

  // Appends an empty entry for the active segment when the list lacks one.
  void ensure_active_entry();
  SegmentMeta* active_entry();
  const SegmentMeta* active_entry() const;
};

// What tells a primary that manifest.json was rewritten: length and modification time.
struct FileStamp {
  std::optional<unsigned __int128> modified;
  uint64_t len = 0;
  static Result<FileStamp> read(const std::string& path);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Writes `bytes` to path + ".tmp", syncs it, renames it over `path` and syncs the
// directory. A failure before the rename leaves the target as it was. `before_rename`
// names the crash point between the synced temporary file and the rename.
Status write_file_atomically(const std::string& path, std::string_view bytes,
                             std::string_view before_rename = "replication.atomic_write.before_rename");

}  // namespace zentoq::replication
