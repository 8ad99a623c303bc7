// replica-progress.json: how far each replica has applied the primary's log.
//
//   {"version":1,"replicas":{"<replica id>":{"epoch":E,"applied_log_index":N},...}}
//
// Every read and write happens under a blocking exclusive flock on
// replica-progress.lock beside it, shared with replicas in other processes. A replica
// id given twice in one file: the later entry wins.
//
// The file is advice: it tells the primary's retention which segments replicas still
// need. Replicas of other users write it, so it and its lock file are created 0666
// (before the umask) and any of them may damage the file or hold the lock; neither stops
// the primary. A file that cannot be read, or a lock held longer than a report takes,
// makes the primary warn once and go on with what it knows; the next report replaces a
// damaged file with a fresh document.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentoq::replication {

// More than replica-progress.json ever holds: some half a million replicas' entries.
inline constexpr uint64_t kProgressMaxBytes = uint64_t{64} << 20;

struct ReplicaProgress {
  uint64_t epoch = 0;
  uint64_t applied_log_index = 0;
  friend bool operator==(const ReplicaProgress&, const ReplicaProgress&) = default;
};

using ReplicaProgressMap = std::map<std::string, ReplicaProgress>;

struct ReplicaProgressEnvelope {
  // The map under the lock; a file that cannot be stat'ed reads as empty.
  static Result<ReplicaProgressMap> load(const std::string& sidecar);
  // The same for the primary, to whom the file is advice: the lock is waited for at
  // most two seconds (LockFailed naming the lock file after that).
  static Result<ReplicaProgressMap> load_advice(const std::string& sidecar);
  // Sets one replica's entry (also to lower values) under the lock; a file that cannot
  // be read or decoded is replaced by a document of this entry alone.
  static Status record_progress(const std::string& sidecar, const std::string& replica_id, uint64_t epoch,
                                uint64_t applied_log_index);
  // Empties the map under the lock.
  static Status reset(const std::string& sidecar);

  // The caller holds the lock.
  static Result<ReplicaProgressMap> decode(const std::string& path);
  static Result<ReplicaProgressMap> decode_text(std::string_view text);
  static Status store(const std::string& path, const ReplicaProgressMap& map);
  static std::string serialize(const ReplicaProgressMap& map);
};

}  // namespace zentoq::replication
