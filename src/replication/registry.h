// The primary's lock on its sidecar and the process-wide registries that let several
// primaries of one process share a sidecar.
//
//   primary lock registry   canonical sidecar -> weak PrimaryLockHandle (the descriptor
//                           of "primary.lock" holding the exclusive flock)
//   sidecar lock registry   sidecar as configured -> shared mutex serialising writers
//   epoch fence registry    canonical sidecar -> weak EpochFence (newest epoch of the
//                           process's primaries there, and who last wrote)
//
// Keys are compared component by component. Entries remember the process that made
// them: a child made by fork() never uses its parent's lock or fence, it takes its own
// (and so meets the parent's flock).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/file.h"
#include "util/ranked_mutex.h"

namespace zentoq::replication {

class PrimaryLockHandle {
 public:
  PrimaryLockHandle(platform::File file, std::string path, pid_t owner)
      : file_(std::move(file)), path_(std::move(path)), owner_(owner) {}
  const std::string& path() const { return path_; }
  pid_t owner() const { return owner_; }

 private:
  platform::File file_;  // closing it releases the flock
  std::string path_;
  pid_t owner_;
};

// The shared lock handle for the sidecar (which must exist), taking the flock when this
// process does not hold it yet. Another process holding it: LockFailed "primary sidecar
// lock is held by another process: {lock path} ({os error})". A failure leaves no
// descriptor open and no registry entry.
Result<std::shared_ptr<PrimaryLockHandle>> acquire_primary_lock(const std::string& sidecar);

struct EpochFence {
  explicit EpochFence(uint64_t e, pid_t p) : epoch(e), owner(p) {}
  std::atomic<uint64_t> epoch;
  const pid_t owner;
  // Stores of manifest.json by the process's primaries on this sidecar (a generation
  // count), and the identity (next_primary_id) of the last one to append, 0 for none.
  // They expose what a file stamp cannot see: a rewrite of the same length inside the
  // timestamp granularity.
  std::atomic<uint64_t> manifest_stores{0};
  std::atomic<uint64_t> last_appender{0};
};

namespace primary {

// The in-process mutex of the sidecar path as configured, made on first request.
std::shared_ptr<RankedMutex> sidecar_lock_for(const std::string& sidecar);

// The fence of the canonical sidecar, made with `epoch` when none is alive, and raised
// to at least `epoch`.
std::shared_ptr<EpochFence> epoch_fence_for(const std::string& sidecar, uint64_t epoch);

// A process-unique, never-zero identity for a primary.
uint64_t next_primary_id();

}  // namespace primary

}  // namespace zentoq::replication
