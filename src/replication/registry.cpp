/*
 * Keeps three process-wide tables keyed by sidecar path, each guarded by its own mutex. A lookup
 * holds that mutex from search to insert, so threads asking at the same time for one key share one
 * object. The path keys the writer mutex as passed, but the lock and the fence in canonical form.
 */
#include "replication/registry.h"

#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "replication/paths.h"

namespace zentoq::replication {

namespace {

struct LockRegistry {
  // Weak entries let the flock go once the last holder drops its handle.
  std::mutex mu;
  std::map<std::string, std::weak_ptr<PrimaryLockHandle>> entries;
};
struct MutexRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<RankedMutex>> entries;
};
struct FenceRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<EpochFence>> entries;
};

// Leaked on purpose: primaries may be dropped during static destruction.
LockRegistry& locks() {
  static auto* r = new LockRegistry;
  return *r;
}
MutexRegistry& mutexes() {
  static auto* r = new MutexRegistry;
  return *r;
}
FenceRegistry& fences() {
  static auto* r = new FenceRegistry;
  return *r;
}

}  // namespace

Result<std::shared_ptr<PrimaryLockHandle>> acquire_primary_lock(const std::string& sidecar) {
  const std::string canonical = canonical_or_original(sidecar);
  const std::string key = join_parts(split_path(canonical));
  const pid_t self = ::getpid();
  auto& reg = locks();
  std::lock_guard guard(reg.mu);
  if (auto it = reg.entries.find(key); it != reg.entries.end()) {
    // After fork() the child's copied entry may still be alive, so the pid decides. The child then
    // opens the file anew, and that descriptor conflicts with the parent's flock.
    if (auto live = it->second.lock(); live && live->owner() == self) return live;
  }
  const std::string lock_path = join(canonical, kPrimaryLockFile);
  ZQ_TRY_ASSIGN(platform::File file, platform::File::open(lock_path, platform::OpenMode::OpenOrCreate));
  if (auto locked = file.lock(platform::LockKind::Exclusive, false); !locked) {
    const int err = locked.error().os_error();
    // `file` closes on return, so nothing stays open.
    return fail(DbError::lock_failed(
        fmt::format("primary sidecar lock is held by another process: {} ({})", lock_path, os_error_detail(err))));
  }
  auto handle = std::make_shared<PrimaryLockHandle>(std::move(file), lock_path, self);
  // Assignment also replaces an expired or inherited entry, which emplace would leave in place.
  reg.entries[key] = handle;
  return handle;
}

namespace primary {

std::shared_ptr<RankedMutex> sidecar_lock_for(const std::string& sidecar) {
  const std::string key = join_parts(split_path(sidecar));
  auto& reg = mutexes();
  std::lock_guard guard(reg.mu);
  auto& slot = reg.entries[key];
  // A new slot starts null; once filled, it keeps its mutex for the process's life.
  if (!slot) slot = std::make_shared<RankedMutex>(LockRank::ReplicationSidecar);
  return slot;
}

std::shared_ptr<EpochFence> epoch_fence_for(const std::string& sidecar, uint64_t epoch) {
  const std::string key = canonical_key(sidecar);
  const pid_t self = ::getpid();
  auto& reg = fences();
  std::lock_guard guard(reg.mu);
  std::shared_ptr<EpochFence> fence;
  if (auto it = reg.entries.find(key); it != reg.entries.end()) fence = it->second.lock();
  if (!fence || fence->owner != self) {
    fence = std::make_shared<EpochFence>(epoch, self);
    reg.entries[key] = fence;
  }
  uint64_t cur = fence->epoch.load(std::memory_order_acquire);
  // A failed exchange reloads `cur`, so the epoch never goes down: at 5, a request for 7 raises
  // it, one for 3 leaves it.
  while (cur < epoch && !fence->epoch.compare_exchange_weak(cur, epoch, std::memory_order_acq_rel)) {
  }
  return fence;
}

uint64_t next_primary_id() {
  // Starts at 1 because 0 means no appender in the fence.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace primary

}  // namespace zentoq::replication
