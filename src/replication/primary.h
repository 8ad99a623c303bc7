// The replication state of a database opened as primary: its sidecar lock, in-memory
// manifest, active segment store and the append of one frame per committed write
// transaction.
//
// Lock order: the sidecar mutex (shared by the process's primaries on one sidecar
// path), then this primary's state mutex, then replica-progress.lock.
//
// Log indexes: once a frame has reached the segment file or the store's queue it owns
// its index; the in-memory head moves past it even when a later step of the append
// fails, so no index is ever handed out twice.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "replication/commit_token.h"
#include "replication/manifest.h"
#include "replication/progress.h"
#include "replication/registry.h"
#include "replication/segment.h"
#include "util/ranked_mutex.h"

namespace zentoq::replication {

inline constexpr uint64_t kDefaultSegmentMaxBytes = 67108864;
inline constexpr uint64_t kDefaultRetentionMinEntries = 1024;
inline constexpr uint64_t kRelaxedSyncInterval = 256;

// How the engine syncs: Full, or one of the relaxed modes (normal, off).
enum class LogSync { Full, Relaxed };

struct PrimaryOptions {
  std::optional<std::string> sidecar_path;
  std::optional<uint64_t> segment_max_bytes;
  std::optional<uint64_t> retention_min_entries;
  std::optional<uint64_t> retention_min_ms;
  LogSync sync = LogSync::Full;
  // The database file opening the log (database_file_id). The sidecar must belong to it
  // or to no file yet; without it nothing is checked or recorded.
  std::optional<DatabaseFileId> database;
  // The first transaction id the opening file has not handed out (its page 0's next id,
  // raised past the transactions its recovery replayed). Ids only grow in a file's life,
  // so a log whose newest frame carries one at or above it holds commits the file never
  // made (the file is older than its log: restored from an older copy, or created anew)
  // and is refused: frames appended after it would be another history under the same
  // positions. Without it nothing is checked.
  std::optional<uint64_t> next_tx_id;
};

// The canonical path, device and inode of an existing database file.
Result<DatabaseFileId> database_file_id(const std::string& db_path);

// One consistent copy of a primary's state, taken under its state mutex. (The role is
// always primary; the engine adds it.)
struct PrimaryReplicationStatus {
  uint64_t epoch = 0;
  uint64_t head_log_index = 0;
  uint64_t retained_floor = 0;
  std::string sidecar_path;
  std::optional<CommitToken> last_token;
  uint64_t append_attempts = 0;
  uint64_t append_failures = 0;
  uint64_t append_successes = 0;
  // Sorted by replica id, byte-wise.
  std::vector<std::pair<std::string, ReplicaProgress>> replicas;
};

class PrimaryReplication {
 public:
  // (Not analysed for locks: it fills the new object's fields before handing it out.)
  static Result<std::unique_ptr<PrimaryReplication>> open(const std::string& db_path,
                                                          const PrimaryOptions& options) NO_THREAD_SAFETY_ANALYSIS;
  ~PrimaryReplication();
  PrimaryReplication(const PrimaryReplication&) = delete;
  PrimaryReplication& operator=(const PrimaryReplication&) = delete;

  // The checks a commit must pass before it writes anything (batch size, payload size,
  // fence), so that a transaction the log could never carry is not committed.
  Status precheck(uint64_t batch_len);

  // Logs one committed transaction; the batch is moved into the store, not copied. It is
  // left as it was when the append fails before the frame has its index; `*queued` tells
  // whether the frame reached the file or the store's queue (and so owns its index).
  // No memory on the way is an error like any other (the commit it logs is durable
  // already): `*queued` and the batch tell as above what became of the frame.
  Result<CommitToken> append_commit(uint64_t tx_id, std::vector<uint8_t>&& batch, bool* queued = nullptr);

  // A committed transaction as the engine's WAL holds it.
  struct CommitRef {
    uint64_t tx_id = 0;
    std::span<const uint8_t> batch;
  };
  // The position in `commits` of the newest of them that the log holds (matched by
  // transaction id and batch bytes, searching back from the newest segment), nothing
  // when it holds none. Flushes the queue first.
  Result<std::optional<size_t>> last_logged_of(std::span<const CommitRef> commits);

  // Runs before queued frames go to a segment file (the engine writes its WAL first in
  // its off sync mode); called with the sidecar and state mutexes held.
  void set_before_segment_write(std::function<Status()> hook);
  // Forgets the queued frames (the engine lost the transactions they log).
  void abandon_queue();
  // Whether this open created the sidecar's manifest.
  bool created_sidecar() const { return created_; }

  // Raises retained_floor to what neither the retention settings nor a replica of this
  // epoch still needs and deletes the segments wholly below it (never the active one),
  // with any segment file below the active one that the manifest no longer lists (left
  // by an earlier run that failed or stopped after its manifest store). Returns (pruned
  // segments, new floor).
  Result<std::pair<uint64_t, uint64_t>> run_retention();
  // Records a replica's position (also a lower one) in replica-progress.json.
  Status report_replica_progress(const std::string& replica_id, uint64_t epoch, uint64_t applied_log_index);
  // Starts the next epoch in a new segment and clears the recorded progress. A fenced
  // primary changes nothing and returns the epoch it adopted.
  Result<uint64_t> promote_to_next_epoch();

  // With the sidecar and state mutexes held: takes over what another writer stored.
  // True when a different epoch was found.
  Result<bool> refresh_from_manifest(bool force) REQUIRES(state_);

  PrimaryReplicationStatus status() const;
  // Writes the queued frames to the active segment (synced when `durable`), under both
  // mutexes, so a reader of the files sees every committed frame.
  Status flush_segment(bool durable = false);

  // Copies for status and tests.
  ReplicationManifest manifest() const;
  std::optional<CommitToken> last_token() const;
  bool fenced() const;
  ReplicaProgressMap replica_progress() const;
  uint64_t appends_since_check() const;
  uint64_t append_attempts() const { return attempts_.load(std::memory_order_relaxed); }
  uint64_t append_failures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t append_successes() const { return successes_.load(std::memory_order_relaxed); }
  const std::string& sidecar_path() const { return sidecar_; }
  std::string manifest_path() const;
  uint64_t segment_max_bytes() const { return segment_max_bytes_; }
  uint64_t retention_min_entries() const { return retention_min_entries_; }
  LogSync sync() const { return sync_; }

 private:
  PrimaryReplication() = default;
  uint64_t interval() const { return sync_ == LogSync::Full ? 1 : kRelaxedSyncInterval; }
  uint64_t capacity() const { return sync_ == LogSync::Full ? 0 : kRelaxedSegmentBufferBytes; }
  // append_commit's work, which may throw bad_alloc (append_commit makes it an error).
  Result<CommitToken> append_frame(uint64_t tx_id, std::vector<uint8_t>&& batch, bool* queued);
  std::string segment_path(uint64_t id) const;
  Status reopen_store(uint64_t segment_id) REQUIRES(state_);
  // A writer of the segment file at `path` with this primary's capacity and hook.
  Result<SegmentLogStore> open_store(const std::string& path) REQUIRES(state_);
  DbError fenced_error();
  // The manifest check of retention, reports and promotion; true when this primary is
  // stale (fenced, or a newer epoch found).
  Result<bool> check_stale() REQUIRES(state_);
  // Stores `next` as manifest.json and notes the store in the fence. `*landed` tells
  // whether the file holds `next` afterwards, which it can also after a failure (the
  // rename done, the directory sync failed).
  Status persist(const ReplicationManifest& next, bool* landed = nullptr) REQUIRES(state_);
  // The warning, once in this primary's life, that replica-progress.json could not be
  // read and what is known in memory stands in for it.
  void warn_progress(const DbError& why) REQUIRES(state_);

  std::string sidecar_;
  uint64_t segment_max_bytes_ = kDefaultSegmentMaxBytes;
  uint64_t retention_min_entries_ = kDefaultRetentionMinEntries;
  std::optional<std::chrono::milliseconds> retention_min_;
  LogSync sync_ = LogSync::Full;
  pid_t owner_ = 0;
  uint64_t id_ = 0;
  bool created_ = false;
  // The sidecar's mutex (shared by every primary of the sidecar in this process) is
  // taken before state_ where both are held.
  mutable RankedMutex state_{LockRank::ReplicationState};
  std::function<Status()> before_write_ GUARDED_BY(state_);
  ReplicationManifest manifest_ GUARDED_BY(state_);
  std::optional<FileStamp> stamp_ GUARDED_BY(state_);
  std::optional<SegmentLogStore> store_ GUARDED_BY(state_);
  uint64_t active_size_ GUARDED_BY(state_) = 0;
  ReplicaProgressMap progress_ GUARDED_BY(state_);
  bool progress_warned_ GUARDED_BY(state_) = false;
  std::optional<CommitToken> last_token_ GUARDED_BY(state_);
  uint64_t since_check_ GUARDED_BY(state_) = 0;
  bool fenced_ GUARDED_BY(state_) = false;
  // The fence's store count when this one last read or wrote.
  uint64_t seen_manifest_stores_ GUARDED_BY(state_) = 0;
  // The fence's last appender when this one opened or appended.
  uint64_t seen_appender_ GUARDED_BY(state_) = 0;

  std::shared_ptr<RankedMutex> sidecar_mutex_;
  std::shared_ptr<PrimaryLockHandle> lock_;
  std::shared_ptr<EpochFence> fence_;

  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> successes_{0};
};

}  // namespace zentoq::replication
