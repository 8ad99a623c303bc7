/*
 * Checks lock order per thread with a 64-bit mask of held ranks. acquire tests the mask and then
 * sets a bit, release clears it, and assert_held and held only read it. No lock is touched here,
 * so callers must pair these calls with the real locking and unlocking.
 */
#include "util/lock_rank.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace zentoq {

namespace {
// Bit r is set while the thread holds the ranked lock of rank r.
thread_local uint64_t held_mask = 0;
}  // namespace

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::ThreadExit:
      return "thread-exit lock";
    case LockRank::CheckpointRun:
      return "checkpoint run lock";
    case LockRank::NameDefinition:
      return "name-definition lock";
    case LockRank::Apply:
      return "apply lock";
    case LockRank::TxState:
      return "transaction lock";
    case LockRank::Commit:
      return "commit lock";
    case LockRank::File:
      return "file lock";
    case LockRank::Wal:
      return "WAL lock";
    case LockRank::Header:
      return "header lock";
    case LockRank::Group:
      return "group-commit lock";
    case LockRank::Delta:
      return "delta lock";
    case LockRank::Snapshot:
      return "snapshot lock";
    case LockRank::MvccThread:
      return "MVCC collector thread lock";
    case LockRank::MvccTxManager:
      return "MVCC transaction manager";
    case LockRank::MvccChains:
      return "MVCC version chains";
    case LockRank::MvccCollector:
      return "MVCC collector state";
    case LockRank::Cache:
      return "cache lock";
    case LockRank::TxMap:
      return "transaction-map lock";
    case LockRank::CheckpointState:
      return "checkpoint state lock";
    case LockRank::VectorStores:
      return "vector-store lock";
    case LockRank::LazyVectorStores:
      return "lazy vector-store lock";
    case LockRank::VectorClaims:
      return "vector-claims lock";
    case LockRank::PageIndex:
      return "page-index lock";
    case LockRank::ReplicationSidecar:
      return "replication sidecar lock";
    case LockRank::ReplicationState:
      return "primary log state lock";
    case LockRank::ReplicaResume:
      return "replica resume lock";
    case LockRank::ReplicaCursor:
      return "replica cursor lock";
  }
  // Reached when held() casts a number that has no enumerator.
  return "unknown lock";
}

namespace lock_rank {

std::string held() {
  std::string out;
  for (unsigned r = 0; r < 64; ++r) {
    if ((held_mask >> r) & 1) {
      if (!out.empty()) out += ", ";
      out += fmt::format("{} (rank {})", lock_rank_name(static_cast<LockRank>(r)), r);
    }
  }
  return out.empty() ? "none" : out;
}

// The shift keeps only bits at rank r and above, so one test refuses both a re-lock and a lower
// rank. Holding rank 6 the mask is 64: taking 5 gives 64 >> 5 = 2 and panics, while taking 7 gives
// 0 and the mask becomes 192. Ranks must stay below 64 for the shifts to be defined.
void acquire(LockRank rank) {
  const auto r = static_cast<unsigned>(rank);
  if ((held_mask >> r) != 0) {
    // Raised before the bit is set, so the message lists only locks held earlier and the mask
    // stays unchanged.
    panic(fmt::format("lock order violated: {} (rank {}) taken while holding {}", lock_rank_name(rank), r, held()));
  }
  held_mask |= uint64_t{1} << r;
}

void assert_held(LockRank rank) {
  const auto r = static_cast<unsigned>(rank);
  if (((held_mask >> r) & 1) == 0) {
    panic(fmt::format("{} (rank {}) is not held; held: {}", lock_rank_name(rank), r, held()));
  }
}

// Clears just this rank's bit, so locks may be released in any order; clearing a bit that is not
// set changes nothing.
void release(LockRank rank) { held_mask &= ~(uint64_t{1} << static_cast<unsigned>(rank)); }

}  // namespace lock_rank
}  // namespace zentoq
