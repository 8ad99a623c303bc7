// The replica's reading of its primary's log: which frames of the segments come after
// its cursor, where the log stops being continuous, and the decoding of one frame's
// commit payload into WAL records.
//
// Continuity. Frames are applied in (epoch, log index) order, and a batch ends at the
// first frame that does not continue the one before it (or the cursor):
//   same epoch     its log index must be the previous one + 1; a larger one is a gap
//                  (frames missing from the log), counted as a miss of frames;
//   newer epoch    its first log index must be the previous one + 1 as well; a larger
//                  one is a gap, and one at or below the previous index means the replica
//                  holds frames the newer epoch does not (a stale primary's), so only a
//                  reseed can bring it back.
// The frames before the break are applied; the break is then reported at the position
// they reached.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/wal/record.h"
#include "replication/manifest.h"
#include "replication/replica.h"
#include "replication/segment.h"

namespace zentoq::replication {

inline constexpr uint32_t kCatchUpMaxAttempts = 5;

// Where the continuous part of the collected frames ends.
struct LogBreak {
  enum class Kind { Gap, StaleEpoch };
  Kind kind = Kind::Gap;
  // The position the frames before the break reach (the cursor when there are none).
  uint64_t epoch = 0;
  uint64_t log_index = 0;
  // Gap: the detail text of the miss. StaleEpoch: the newer epoch and its first index.
  std::string detail;
  uint64_t stale_epoch = 0;
  uint64_t stale_log_index = 0;
};

struct CollectedFrames {
  // In order, each continuing the one before it; none at or below the cursor.
  std::vector<ReplicationFrame> frames;
  std::optional<LogBreak> stop;
};

// Reads the segments of `manifest` in the source sidecar and returns at most `limit`
// frames after the cursor (epoch, log_index), using and updating the replica's resume
// point. Takes the resume-point mutex. A read failure is returned as it is.
Result<CollectedFrames> collect_frames(ReplicaReplication& replica, const std::string& source_sidecar,
                                       const ReplicationManifest& manifest, uint64_t epoch, uint64_t log_index,
                                       uint64_t limit);

// The highest log index the source sidecar proves for the manifest's epoch: its head,
// raised over the whole frames that continue it in the active segment after the bytes
// the manifest records. Those are frames a primary appended and did not describe yet (a
// relaxed mode, or a stop between a frame's sync and the manifest store); a replica may
// have applied them, and the source database holds their commits. Any read failure ends
// the count where it is.
uint64_t proven_head(const std::string& source_sidecar, const ReplicationManifest& manifest);

// Why the cursor cannot go on in the log `manifest` describes, as the text of a reseed
// demand; nothing when it can. The cursor counts in another log (its log id differs),
// is in an epoch the log has not reached, or is above the highest index the log proves
// in its own epoch: in each case the positions after it are frames it never saw, or
// frames it saw are gone, and applying on would leave a graph the primary never had.
std::optional<std::string> cursor_outside_log(const ReplicaCursorState& at, const ReplicationManifest& manifest,
                                              const std::string& source_sidecar);

// Records the break in the replica's state and returns the error the attempt fails
// with: a miss of frames for a gap, a reseed demand for a stale epoch.
DbError report_break(ReplicaReplication& replica, const LogBreak& stop);

// Whether two optional property values differ for the replica's idempotent writes:
// both absent are equal, one absent differs, tags must match, strings compare by bytes,
// floats (and vector elements) by their bit patterns. IEEE equality would keep 0.0 where
// the primary wrote -0.0, and a NaN with another payload, so the replica would differ
// from its primary while believing it equal; a NaN equal to itself bit for bit is not
// rewritten either.
bool prop_value_option_ne(const std::optional<PropertyValue>& a, const std::optional<PropertyValue>& b);
// The same length and the same bit pattern element by element.
bool same_floats(std::span<const float> a, std::span<const float> b);

// The WAL records of one frame's commit payload, all decoded before any is used. The
// errors are InvalidReplicationState texts of the payload check and the decode.
Result<std::vector<WalRecord>> decode_commit_payload(std::span<const uint8_t> payload);

}  // namespace zentoq::replication
