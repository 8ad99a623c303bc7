#pragma once

#include <cstdint>

namespace zentoq::mvcc {

// The figures the database statistics show.
struct MvccStats {
  uint64_t active_transactions = 0;
  uint64_t min_active_ts = 0;
  uint64_t versions_pruned = 0;
  uint64_t gc_runs = 0;
  uint64_t last_gc_time = 0;
  uint64_t committed_writes_size = 0;
  uint64_t committed_writes_pruned = 0;
};

}  // namespace zentoq::mvcc
