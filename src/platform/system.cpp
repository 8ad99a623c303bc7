/*
 * Wraps the kernel's clocks, random source and process id, a per-thread number and the processor's
 * feature flags in small functions. The process id lives in an atomic that the first call of
 * current_process_id fills and a fork handler refreshes in the child. Thread numbers and feature
 * flags are likewise worked out on first use and then reused.
 */
#include "platform/system.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>

#include "base/panic.h"

namespace zentoq::platform {

namespace {
uint64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // A negative count of seconds would wrap to a huge number in the cast below.
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}
}  // namespace

uint64_t unix_time_ns() { return clock_ns(CLOCK_REALTIME); }
uint64_t unix_time_ms() { return unix_time_ns() / 1'000'000ull; }
uint64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

namespace {
std::atomic<bool> g_fail_random{false};
std::atomic<int> g_process_id{0};
void refresh_process_id() { g_process_id.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }
}  // namespace

void TEST_fail_random_bytes(bool fail) { g_fail_random.store(fail, std::memory_order_relaxed); }

int current_process_id() {
  int pid = g_process_id.load(std::memory_order_relaxed);
  // 0 stands for "not read yet"; no process has it as its own id.
  if (pid != 0) return pid;
  // First call: the handler keeps the copy right in every forked child from now on.
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, &refresh_process_id);
    // The handler runs only at a fork, so the registering process must store its own id here.
    refresh_process_id();
    return true;
  }();
  (void)registered;
  return g_process_id.load(std::memory_order_relaxed);
}

void random_bytes(std::span<uint8_t> out) {
  if (g_fail_random.load(std::memory_order_relaxed)) panic("the kernel's random source failed");
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may deliver fewer bytes than asked for, so each pass requests the rest from `done`
    // on.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      panic("the kernel's random source failed");
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t thread_token() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2");
    f.fma = __builtin_cpu_supports("fma");
    f.avx512f = __builtin_cpu_supports("avx512f");
#endif
    return f;
  }();
  return features;
}

}  // namespace zentoq::platform
