// The lock ranks are checked in this program whatever the build type: nothing else in it
// includes the ranked mutexes.
#define ZENTOQ_LOCK_RANK_CHECKS 1

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/panic.h"
#include "util/lock_rank.h"
#include "util/ranked_mutex.h"

namespace zentoq {
namespace {

TEST(LockRankTest, IncreasingRanksAreAllowed) {
  RankedMutex tx(LockRank::TxState), commit(LockRank::Commit), leaf(LockRank::TxMap);
  RankedSharedMutex delta(LockRank::Delta);
  {
    MutexLock a(tx);
    MutexLock b(commit);
    ReaderLock c(delta);
    MutexLock d(leaf);
    EXPECT_EQ(lock_rank::held(), fmt::format("transaction lock (rank 4), commit lock (rank 5), delta lock (rank 10), "
                                             "transaction-map lock (rank {})",
                                             static_cast<unsigned>(LockRank::TxMap)));
  }
  EXPECT_EQ(lock_rank::held(), "none");
  // Released in any order; taken again afterwards.
  std::unique_lock a(tx);
  std::unique_lock b(commit);
  a.unlock();
  b.unlock();
  MutexLock again(tx);
}

// The engine's own nestings of the vector-store and page-index locks.
TEST(LockRankTest, TheVectorStoreAndPageIndexNestingsAreAllowed) {
  RankedMutex commit(LockRank::Commit), claims(LockRank::VectorClaims), page_index(LockRank::PageIndex);
  RankedSharedMutex delta(LockRank::Delta), snapshot(LockRank::Snapshot), stores(LockRank::VectorStores),
      lazy(LockRank::LazyVectorStores);
  {
    // A commit's vector check; a read's or a merge's store lookup under the delta lock.
    MutexLock c(commit);
    ReaderLock d(delta);
    {
      ReaderLock s(snapshot);
    }
    {
      WriterLock v(stores);
    }
    {
      WriterLock l(lazy);
    }
    MutexLock v(claims);
  }
  {
    // A fast page's index.
    ReaderLock d(delta);
    ReaderLock s(snapshot);
    MutexLock p(page_index);
  }
  EXPECT_EQ(lock_rank::held(), "none");
}

// A misordered lock throws before it touches the mutex, so nothing deadlocks and the
// thread's record of what it holds stays right.
TEST(LockRankTest, AMisorderedLockIsCaught) {
  struct Case {
    const char* name;
    LockRank first;
    LockRank second;
  };
  const Case cases[] = {
      {"commit lock under the delta lock", LockRank::Delta, LockRank::Commit},
      {"transaction lock under the WAL lock", LockRank::Wal, LockRank::TxState},
      {"MVCC manager under the chains", LockRank::MvccChains, LockRank::MvccTxManager},
      {"anything under a leaf", LockRank::TxMap, LockRank::Cache},
      {"the snapshot lock under a vector-store lock", LockRank::VectorStores, LockRank::Snapshot},
      {"the loaded stores under the lazy stores", LockRank::LazyVectorStores, LockRank::VectorStores},
      {"a vector-store lock under the claims", LockRank::VectorClaims, LockRank::LazyVectorStores},
      {"the delta lock under the page index", LockRank::PageIndex, LockRank::Delta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankedMutex first(c.first);
    RankedSharedMutex second(c.second);
    MutexLock held(first);
    EXPECT_THROW(std::lock_guard bad(second), Panic);
    EXPECT_THROW(std::shared_lock bad(second), Panic);
    try {
      WriterLock bad(second);
    } catch (const Panic& p) {
      EXPECT_NE(std::string(p.what()).find("lock order violated: "), std::string::npos) << p.what();
      EXPECT_NE(std::string(p.what()).find(lock_rank_name(c.first)), std::string::npos) << p.what();
    }
    EXPECT_EQ(lock_rank::held(), fmt::format("{} (rank {})", lock_rank_name(c.first), static_cast<unsigned>(c.first)));
  }
  EXPECT_EQ(lock_rank::held(), "none");
}

// clang's -Wthread-safety reports this one at compile time too ("acquiring mutex 'delta'
// that is already held").
TEST(LockRankTest, ReLockingAHeldLockIsCaught) {
  RankedSharedMutex delta(LockRank::Delta);
  ReaderLock r(delta);
  EXPECT_THROW(ReaderLock again(delta), Panic);
}

// assert_held tells clang what a helper's caller holds; with rank checks on it also
// verifies that the thread holds a lock of that rank.
TEST(LockRankTest, AssertHeldChecksTheRank) {
  RankedMutex file(LockRank::File);
  RankedSharedMutex header(LockRank::Header);
  EXPECT_THROW(file.assert_held(), Panic);
  EXPECT_THROW(header.assert_reader_held(), Panic);
  MutexLock f(file);
  file.assert_held();
  ReaderLock h(header);
  header.assert_reader_held();
  EXPECT_EQ(lock_rank::held(), "file lock (rank 6), header lock (rank 8)");
}

TEST(LockRankTest, RanksArePerThread) {
  RankedMutex low(LockRank::TxState), high(LockRank::Snapshot);
  MutexLock h(high);
  bool ok = false;
  std::thread t([&] {
    MutexLock l(low);  // this thread holds nothing
    ok = true;
  });
  // `low` is free, so the other thread cannot block on it.
  t.join();
  EXPECT_TRUE(ok);
}

// A wait on a condition variable releases the lock and takes it again.
TEST(LockRankTest, ConditionVariableWaitKeepsTheRecordRight) {
  RankedMutex mu(LockRank::Apply);
  std::condition_variable_any cv;
  bool ready = false;
  std::thread t([&] {
    std::lock_guard g(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ready; });
    EXPECT_EQ(lock_rank::held(), "apply lock (rank 3)");
  }
  t.join();
  EXPECT_EQ(lock_rank::held(), "none");
}

}  // namespace
}  // namespace zentoq
