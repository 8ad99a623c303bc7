// The process-wide data-parallel pool used by k-means.
//
// Worker threads start on the first run, one fewer than the processors of the CPU
// affinity mask (the calling thread works too), or as many of them as the system will
// make. A run hands out task indices through
// an atomic counter and returns when every task has finished; a Panic thrown by a task
// is rethrown on the calling thread after the others finish. Which thread runs which
// task is left to timing, so callers that need repeatable results give every task its
// own output slot and combine the slots in a fixed order afterwards.
//
// fork(): a child drops the parent's pool without touching it (its threads, locks and
// condition variables belong to the parent) and starts a fresh one on its next run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zentoq::vector::pool {

// Runs task(0) .. task(count - 1); runs are serialised.
void run(size_t count, const std::function<void(size_t)>& task);

// Test hook: runs made so far.
uint64_t TEST_runs();

}  // namespace zentoq::vector::pool
