// Clocks, entropy, thread identity and CPU features.
#pragma once

#include <cstdint>
#include <span>

namespace zentoq::platform {

// Wall-clock time since the Unix epoch; 0 when the clock reads before the epoch.
uint64_t unix_time_ms();
uint64_t unix_time_ns();
// A monotonic clock for measuring intervals.
uint64_t monotonic_ns();

// Fills `out` from the kernel's cryptographic random source.
void random_bytes(std::span<uint8_t> out);
// Test hook: while set, random_bytes fails as if the kernel refused (a panic).
void TEST_fail_random_bytes(bool fail);

// A process-unique number for the calling thread, drawn once per thread and never
// reused within the process (unlike pthread_self or std::thread::id).
uint64_t thread_token();

// The id of the calling process, read from a copy that a fork handler refreshes in the
// child: cheap enough for every call of a handle that must notice it was inherited by
// a forked child.
int current_process_id();

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool avx512f = false;
};
const CpuFeatures& cpu_features();

}  // namespace zentoq::platform
