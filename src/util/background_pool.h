// A few process-wide threads for work that need not hold up its caller: compressing
// image sections while later ones are built, freeing a large replaced delta. Threads
// start on first use (at most four, fewer on a smaller CPU mask) and live as long as
// the process, so no caller starts or ends a thread. A forked child forgets its
// parent's pool without touching it and starts its own.
#pragma once

#include <functional>

namespace zentoq::background {

// Queues `job`; it runs on one of the pool's threads. Jobs must not throw.
void submit(std::function<void()> job);

}  // namespace zentoq::background
