/*
 * Wraps the affinity mask and fork handler calls; available_cpus falls back to 1 when the mask
 * cannot be read.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <sched.h>

namespace zentoq::platform {

size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<size_t>(n) : 1;
}

void on_fork_child(void (*fn)()) { pthread_atfork(nullptr, nullptr, fn); }

}  // namespace zentoq::platform
