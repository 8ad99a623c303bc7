// Lock mistakes planted for clang's thread-safety analysis, one per PLANT value; the
// build's test table (CMakeLists.txt) expects each to be refused with its message.
// Compiled with -fsyntax-only, never linked.
#include "core/single_file/single_file_db.h"

namespace zentoq {

#if PLANT == 1
// A guarded field read without its lock.
DbHeader SingleFileDb::header() const { return header_; }
#elif PLANT == 2
// A guarded field read under another lock.
bool SingleFileDb::TEST_has_snapshot() const {
  ReaderLock lk(delta_mu_);
  return snapshot_ != nullptr;
}
#elif PLANT == 3
// A helper called without a lock its caller must hold.
Status SingleFileDb::write_out() {
  MutexLock fl(file_mu_);
  return write_header_page_locked();
}
#elif PLANT == 4
// A lock taken twice.
bool SingleFileDb::should_checkpoint(double) const {
  MutexLock a(wal_mu_);
  MutexLock b(wal_mu_);
  return false;
}
#endif

}  // namespace zentoq
