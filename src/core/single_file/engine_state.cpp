// Small state queries of the engine object.
#include "core/single_file/db_stats.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

DbHeader SingleFileDb::header() const {
  ReaderLock lk(header_mu_);
  return header_;
}

bool SingleFileDb::should_checkpoint(double threshold) const {
  MutexLock lk(wal_mu_);
  return wal_fill(wal_) >= threshold;
}

bool SingleFileDb::TEST_has_snapshot() const {
  ReaderLock lk(snapshot_mu_);
  return snapshot_ != nullptr;
}

CheckpointState SingleFileDb::TEST_checkpoint_state() const { return checkpoint_.state(); }

}  // namespace zentoq
