// Lock mistakes planted for clang's thread-safety analysis, one per PLANT value; the
// build's test table (CMakeLists.txt) expects each to be refused with its message.
// Compiled with -fsyntax-only, never linked.
#include "core/single_file/log_file.h"
#include "core/single_file/single_file_db.h"

namespace zentoq {

#if PLANT == 1
// A guarded field read without its lock.
DbHeader LogFile::read_header() const { return header_; }
#elif PLANT == 2
// A guarded field read under another lock.
bool SingleFileDb::TEST_has_snapshot() const {
  ReaderLock lk(delta_mu_);
  return snapshot_ != nullptr;
}
#elif PLANT == 3
// A helper called without a lock its caller must hold.
Status SingleFileDb::write_out() {
  MutexLock fl(log_->file_mu);
  return log_->write_header_page();
}
#elif PLANT == 4
// A lock taken twice.
bool SingleFileDb::should_checkpoint(double) const {
  MutexLock a(log_->wal_mu);
  MutexLock b(log_->wal_mu);
  return false;
}
#endif

}  // namespace zentoq
