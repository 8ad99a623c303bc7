/*
 * Runs one collection pass: finds the horizon, prunes version chains against it, then forgets
 * older transactions and records the result.
 */
#include "mvcc/collector.h"

#include <algorithm>

namespace zentoq::mvcc {

PassReport run_pass(Locked<TxManager>& tm, Locked<VersionChainStore>& chains, Locked<MvccGc>& gc, uint64_t now_ms) {
  std::vector<uint64_t> readers;
  tm->reader_starts(readers);
  // Relies on a non-empty list with the smallest start first.
  const uint64_t oldest_active = readers.front();
  const uint64_t retention = gc->options().retention_ms;
  // A clock below the retention window gives 0 instead of wrapping.
  const uint64_t cutoff = now_ms > retention ? now_ms - retention : 0;
  const uint64_t horizon = std::min(tm->oldest_retained(cutoff), oldest_active);

  PassReport report{horizon, chains->prune(horizon, readers, gc->options().max_chain_depth)};
  tm->forget_below(horizon);
  gc->record_pass(report.removed.by_horizon, now_ms);
  return report;
}

}  // namespace zentoq::mvcc
