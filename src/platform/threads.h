// Processor count for sizing worker pools, and the hook that lets a pool forget its
// threads in a forked child (where they do not exist).
#pragma once

#include <cstddef>

namespace zentoq::platform {

// Processors this process may run on (its CPU affinity mask); at least 1.
size_t available_cpus();

// Registers `fn` to run in the child after fork(); `fn` must only reset plain state
// (no locks may be taken: another thread of the parent may have held them).
void on_fork_child(void (*fn)());

}  // namespace zentoq::platform
