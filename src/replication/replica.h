// The replication state of a database opened as replica: where its source lives, its
// cursor (the last primary frame it applied) with its error state, mirrored in
// "replica-cursor.json" in its own sidecar directory, and where the last catch-up
// stopped reading.
//
// replica-cursor.json is one compact JSON object with the seven fields of
// ReplicaCursorState in declaration order, e.g.
//
//   {"applied_epoch":0,"applied_log_index":0,"last_error":null,"needs_reseed":false,
//    "transient_missing_attempts":0,"transient_missing_epoch":0,
//    "transient_missing_log_index":0}
//
// followed by "log_id" (the id of the primary's log the cursor counts in, see
// manifest.h) once the replica has applied or copied anything from a log that has one.
//
// Read: keys in any order, unknown keys skipped, a repeated key an error, the array form
// with the seven values in declaration order accepted; every field has a default, so a
// missing key (or missing trailing array value) takes it.
//
// The cursor file is a mirror: the replica database records, in the transaction of each
// frame it applies and of each reseed, the position that transaction brings it to
// (record::ReplicaPosition). Where the database holds one, it is the truth: a cursor
// behind it (a stop between the local commit and the cursor store) is moved up to it, a
// cursor ahead of it or in another log (an edited file, a database file restored from
// an older copy, commits lost in a crash of a mode that does not sync) demands a reseed.
//
// A reseed demand stays until a reseed or bootstrap has made the graph the source's: no
// other state change clears `needs_reseed`.
//
// Lock order: the resume-point mutex, then the cursor mutex; replica-progress.lock in
// the source sidecar only after the cursor mutex is released.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/wal/record.h"
#include "util/ranked_mutex.h"

namespace zentoq::replication {

inline constexpr std::string_view kCursorFile = "replica-cursor.json";
inline constexpr uint32_t kTransientMissingRetryLimit = 8;
// More than replica-cursor.json ever holds (seven numbers, a flag and one error text).
inline constexpr uint64_t kCursorMaxBytes = uint64_t{1} << 20;

struct ReplicaCursorState {
  uint64_t applied_epoch = 0;
  uint64_t applied_log_index = 0;
  std::optional<std::string> last_error;
  bool needs_reseed = false;
  uint32_t transient_missing_attempts = 0;
  uint64_t transient_missing_epoch = 0;
  uint64_t transient_missing_log_index = 0;
  // The log the cursor's position belongs to; empty while unknown.
  std::string log_id;

  friend bool operator==(const ReplicaCursorState&, const ReplicaCursorState&) = default;

  // No error, no reseed demand, no miss counted.
  bool clean() const { return !last_error && !needs_reseed && transient_missing_attempts == 0; }

  std::string encode() const;
  // Serialization "decode replica cursor state failed: {reader's message}".
  static Result<ReplicaCursorState> decode(std::string_view text);
  // Replaces the file atomically; a failure leaves its former content.
  static Status store(const std::string& cursor_path, const ReplicaCursorState& state);
};

// Where the last catch-up stopped reading a segment; kept only in memory. An offset means
// something only in the log it was read from: a sidecar replaced by another log (and a
// reseed onto it) has other bytes at the same segment id and offset.
struct CatchUpResumePoint {
  uint64_t epoch = 0;
  uint64_t segment_id = 0;
  uint64_t byte_offset = 0;
  uint64_t next_log_index = 0;
  std::string log_id;
};

// One consistent copy of a replica's state. (The role is always replica.)
struct ReplicaReplicationStatus {
  std::optional<std::string> source_db_path;
  std::optional<std::string> source_sidecar_path;
  uint64_t applied_epoch = 0;
  uint64_t applied_log_index = 0;
  std::optional<std::string> last_error;
  bool needs_reseed = false;
};

class ReplicaReplication {
 public:
  // Checks the paths and reads the cursor file; creates the local sidecar directory
  // (which stays when a later check fails) and nothing else. (Not analysed for locks: it
  // fills the new object's fields before handing it out.)
  static Result<std::shared_ptr<ReplicaReplication>> open(
      const std::string& db_path, const std::optional<std::string>& sidecar_path,
      const std::optional<std::string>& source_db_path,
      const std::optional<std::string>& source_sidecar_path) NO_THREAD_SAFETY_ANALYSIS;

  // Each operation below builds the new state under the cursor mutex, stores the file,
  // and replaces the in-memory state only when the store succeeded.

  // Moves the cursor forward (an equal position is accepted) and clears the error state
  // (a reseed demand stays); then reports the position into the source sidecar's
  // replica-progress.json. A failed report is returned with the cursor left advanced. A
  // non-empty `log_id` becomes the cursor's log; an empty one keeps the current.
  Status advance_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id = {});
  // Sets the cursor to a position of `log_id`, forward or back, and clears the error
  // state: for a reseed, whose copy has just made the graph that of the source at that
  // position, whatever the cursor counted before. Reports progress as advance_cursor.
  Status reseat_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id);
  // Clears the error part of the state; writes nothing when it is clean. A reseed
  // demand stays.
  Status clear_error_state();
  // A reseed demand stays also when `needs_reseed` is false.
  Status record_error(std::string message, bool needs_reseed);
  // Compares the cursor with the position the replica database has committed (`held`;
  // none: the database predates recorded positions, and the cursor is trusted). Behind
  // it in the same log: the cursor is moved up to it, the error state kept. Ahead of
  // it, or in another log: a reseed is demanded (once; a demand already recorded is not
  // written again). Equal: nothing is written.
  Status match_database(const std::optional<record::ReplicaPosition>& held);
  // Counts one miss of frames at (epoch, log_index); the eighth in a row at one
  // position demands a reseed. Always an error: the miss (or the store's failure).
  DbError record_missing_frames(uint64_t epoch, uint64_t log_index, std::string_view detail);

  ReplicaCursorState cursor() const;
  ReplicaReplicationStatus status() const;

  const std::string& local_sidecar_path() const { return local_sidecar_; }
  const std::string& cursor_path() const { return cursor_path_; }
  const std::string& replica_id() const { return replica_id_; }
  const std::string& source_db_path() const { return source_db_; }
  const std::optional<std::string>& source_sidecar_path() const { return source_sidecar_; }

  // The resume point, for the catch-up, which holds this mutex from the start of its
  // segment scan to the end of its gap check.
  RankedMutex& resume_mutex() const RETURN_CAPABILITY(resume_mu_) { return resume_mu_; }
  std::optional<CatchUpResumePoint>& resume_point() REQUIRES(resume_mu_) { return resume_; }

 private:
  ReplicaReplication() = default;
  Status move_cursor(uint64_t epoch, uint64_t log_index, std::string_view log_id, bool back);
  // Stores `next` and adopts it.
  Status replace_state(const ReplicaCursorState& next) REQUIRES(cursor_mu_);
  // Carries a reseed demand of the current state into `next`.
  void keep_reseed_demand(ReplicaCursorState& next) const REQUIRES(cursor_mu_);

  std::string local_sidecar_;
  std::string cursor_path_;
  std::string replica_id_;
  std::string source_db_;
  std::optional<std::string> source_sidecar_;

  mutable RankedMutex resume_mu_{LockRank::ReplicaResume};
  std::optional<CatchUpResumePoint> resume_ GUARDED_BY(resume_mu_);

  mutable RankedMutex cursor_mu_{LockRank::ReplicaCursor};
  ReplicaCursorState state_ GUARDED_BY(cursor_mu_);
};

}  // namespace zentoq::replication
