// Small state queries of the engine object.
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
  MutexLock lk(checkpoint_mu_);
  return checkpoint_state_;
}

}  // namespace zentoq
