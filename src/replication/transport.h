// The transport documents: a log page (frames after a cursor, bounded by a frame count
// and a byte budget) and the snapshot document (the database file with its CRC-32 and
// the cursor to start paging from). Compact JSON, keys in ascending byte order.
//
// Cursor text: "epoch:segment_id:segment_offset:log_index". Frames are ordered by the
// tuple (epoch, log_index, segment_id, segment_offset); a frame is after a cursor when
// its tuple, with its start offset, is greater than the cursor's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "replication/primary.h"

namespace zentoq::platform {
class File;
}  // namespace zentoq::platform

namespace zentoq::replication {

inline constexpr uint64_t kMaxInlineSnapshotBytes = 33554432;

struct LogTransportCursor {
  uint64_t epoch = 0;
  uint64_t segment_id = 0;
  uint64_t segment_offset = 0;
  uint64_t log_index = 0;
  std::string text() const;
};

// Parses a cursor; nothing for an absent or blank text; the error is the text that the
// caller wraps in "invalid cursor: {}".
std::expected<std::optional<LogTransportCursor>, std::string> parse_cursor(std::optional<std::string_view> text);

// The log page over the sidecar's manifest and segment files (the caller has flushed
// the primary's queued frames). max_frames and max_bytes are at least 1.
Result<std::string> log_page_json(const std::string& sidecar, std::optional<std::string_view> cursor,
                                  uint64_t max_frames, uint64_t max_bytes, bool include_payload);

// The snapshot document of the database file for the given status: the bytes of `file`
// (which nothing may write meanwhile), named `db_path` in the document; the second form
// opens the file at `db_path`.
Result<std::string> snapshot_json(const platform::File& file, const std::string& db_path,
                                  const PrimaryReplicationStatus& status, bool include_data);
Result<std::string> snapshot_json(const std::string& db_path, const PrimaryReplicationStatus& status,
                                  bool include_data);

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace zentoq::replication
