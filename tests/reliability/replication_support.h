// Pieces the replication campaign shares with its replica driver (a separate program,
// so everything here is inline): the engine options of the primary and of a replica,
// and the bounded wait for a child.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/single_file/single_file_db.h"

namespace zentoq::reliability {

inline SingleFileOpenOptions primary_options(const std::string& sidecar, SyncMode mode) {
  SingleFileOpenOptions o;
  o.wal_size = 256 * 1024;
  o.auto_checkpoint = true;
  o.background_checkpoint = false;
  o.sync_mode = mode;
  o.replication_role = ReplicationRole::Primary;
  o.replication_sidecar_path = sidecar;
  o.replication_segment_max_bytes = 2048;  // rolls every few commits
  o.replication_retention_min_entries = 6;
  return o;
}

// A replica of `source` (its sidecar beside it), its own sidecar beside its file.
inline SingleFileOpenOptions replica_options(const std::string& source) {
  SingleFileOpenOptions o;
  o.wal_size = 256 * 1024;
  o.auto_checkpoint = true;
  o.background_checkpoint = false;
  o.replication_role = ReplicationRole::Replica;
  o.replication_source_db_path = source;
  return o;
}

// Waits at most `limit` for a child; kills it when it takes longer. The wait status, or
// -1 when it had to be killed.
inline int reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The exit code of a child stopped at a crash point (platform::FaultPlan::exit_code).
inline constexpr int kCrashExit = 137;

}  // namespace zentoq::reliability
