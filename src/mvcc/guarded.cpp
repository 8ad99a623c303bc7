#include "mvcc/guarded.h"

#include <fmt/format.h>

#include "util/panic.h"

namespace zentoq::mvcc::lock_rank {

namespace {
// Bit r is set while the thread holds the MVCC lock of rank r.
thread_local uint32_t held_mask = 0;
}  // namespace

void acquire(unsigned rank) {
  if ((held_mask >> rank) != 0) {
    panic(fmt::format("MVCC lock order violated: lock of rank {} taken while holding ranks mask {:#x}", rank,
                      held_mask));
  }
  held_mask |= 1u << rank;
}

void release(unsigned rank) { held_mask &= ~(1u << rank); }

}  // namespace zentoq::mvcc::lock_rank
