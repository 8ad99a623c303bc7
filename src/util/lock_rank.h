// One rank numbering for every ranked lock of the engine and of MVCC. A thread that holds
// several takes them in increasing rank; taking a lock whose rank is not above every
// ranked lock the thread holds (re-locking one it holds included) is a programming
// error and throws Panic, before the lock is touched, instead of risking a deadlock.
//
// The MVCC locks (mvcc/guarded.h) are checked in every build. The engine's locks
// (util/ranked_mutex.h) are checked when kLockRankChecks is on: debug builds (no NDEBUG,
// so `make asan`), or any build with -DZENTOQ_LOCK_RANK_CHECKS=1.
//
// The order and the reasons for it are written out beside the engine object
// (core/single_file/single_file_db.h); the enum below is that list, in numbers.
#pragma once

#include <cstdint>
#include <string>

#ifndef ZENTOQ_LOCK_RANK_CHECKS
#ifdef NDEBUG
#define ZENTOQ_LOCK_RANK_CHECKS 0
#else
#define ZENTOQ_LOCK_RANK_CHECKS 1
#endif
#endif

namespace zentoq {

inline constexpr bool kLockRankChecks = ZENTOQ_LOCK_RANK_CHECKS != 0;

enum class LockRank : uint8_t {
  ThreadExit = 0,         // SingleFileDb::ThreadExitSink::mu (nothing may be held under it)
  CheckpointRun = 1,      // CheckpointControl::run_mu
  NameDefinition = 2,     // NameRegistry::definition_mu_
  Apply = 3,              // CommitPipeline::apply_mu_
  TxState = 4,            // TxState::mu
  Commit = 5,             // CommitPipeline::commit_mu_
  File = 6,               // LogFile::file_mu
  Wal = 7,                // LogFile::wal_mu
  Header = 8,             // LogFile::header_mu
  Group = 9,              // CommitPipeline::group_mu_
  Delta = 10,             // SingleFileDb::delta_mu_
  Snapshot = 11,          // SingleFileDb::snapshot_mu_
  MvccThread = 12,        // mvcc::MvccManager::thread_mu_
  MvccTxManager = 13,     // mvcc::TxManager
  MvccChains = 14,        // mvcc::VersionChainStore
  MvccCollector = 15,     // mvcc::MvccGc
  Cache = 16,             // EngineCache::mu_
  VectorStores = 17,      // VectorStoreSet::stores_mu_
  LazyVectorStores = 18,  // VectorStoreSet::lazy_mu_
  // Leaves: taken under any of the above, and nothing is taken while one is held.
  TxMap = 19,            // TransactionTable::mu_
  CheckpointState = 20,  // CheckpointControl::state_mu_
  VectorClaims = 21,     // VectorStoreSet::claims_mu_
  PageIndex = 22,        // PageIndexCache::mu_
  // The replication layer's, after every engine lock: the primary's log is appended to
  // under the commit, file, WAL and header locks; the replica's locks are taken with no
  // engine lock held.
  ReplicationSidecar = 23,  // replication::primary::sidecar_lock_for (one per sidecar)
  ReplicationState = 24,    // replication::PrimaryReplication::state_
  ReplicaResume = 25,       // replication::ReplicaReplication::resume_mu_
  ReplicaCursor = 26,       // replication::ReplicaReplication::cursor_mu_
};

const char* lock_rank_name(LockRank rank);

namespace lock_rank {
// Throws Panic when `rank` may not be taken now; otherwise records it as held.
void acquire(LockRank rank);
void release(LockRank rank);
// Throws Panic when the calling thread holds no lock of rank `rank`.
void assert_held(LockRank rank);
// The ranks the calling thread holds, as text ("none" when it holds none).
std::string held();
}  // namespace lock_rank

}  // namespace zentoq
