// Small state queries of the engine object, and the MVCC seams.
#include "core/single_file/single_file_db.h"

namespace zentoq {

DbHeader SingleFileDb::header() const {
  std::shared_lock lk(header_mu_);
  return header_;
}

bool SingleFileDb::should_checkpoint(double threshold) const {
  std::lock_guard lk(wal_mu_);
  double usage;
  if (wal_.secondary_active()) {
    const uint64_t used = wal_.secondary_head() > wal_.secondary_start() ? wal_.secondary_head() - wal_.secondary_start() : 0;
    usage = wal_.secondary_size() == 0 ? 1.0 : static_cast<double>(used) / static_cast<double>(wal_.secondary_size());
  } else {
    usage = wal_.primary_size() == 0 ? 1.0
                                     : static_cast<double>(wal_.primary_head()) / static_cast<double>(wal_.primary_size());
  }
  return usage >= threshold;
}

bool SingleFileDb::has_snapshot() const {
  std::shared_lock lk(snapshot_mu_);
  return snapshot_ != nullptr;
}

CheckpointState SingleFileDb::checkpoint_state() const {
  std::lock_guard lk(checkpoint_mu_);
  return checkpoint_state_;
}

// MVCC seams. The manager is built at open once MVCC is wired into the engine; until
// then it is absent and transactions run without version chains or conflict checks.
void SingleFileDb::mvcc_abort(uint64_t /*tx_id*/) {}

Result<uint64_t> SingleFileDb::mvcc_commit(uint64_t /*tx_id*/) { return uint64_t{0}; }

}  // namespace zentoq
