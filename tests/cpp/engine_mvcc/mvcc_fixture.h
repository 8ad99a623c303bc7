// Helpers of the MVCC engine tests: an engine opened with MVCC, and worker threads that
// each hold their own transaction across calls (transactions belong to OS threads).
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "mvcc/mvcc_manager.h"
#include "support/engine_fixture.h"
#include "support/worker.h"

namespace zentoq::test {

// The collector sleeps for an hour unless a test asks otherwise, so chains stay as the
// commits left them.
inline SingleFileOpenOptions mvcc_options(uint64_t gc_interval_ms = 3'600'000) {
  SingleFileOpenOptions o = small_options();
  o.sync_mode = SyncMode::Off;
  o.mvcc = true;
  o.mvcc_gc_interval_ms = gc_interval_ms;
  return o;
}

inline void expect_ok(const Status& st) { EXPECT_TRUE(st.has_value()) << st.error().to_string(); }

inline std::string commit_error(SingleFileDb& db) {
  auto r = db.commit();
  return r ? std::string() : r.error().to_string();
}

inline size_t chain_count(SingleFileDb& db) { return db.mvcc_manager()->chains().lock()->chain_count(); }

}  // namespace zentoq::test
