// The program's global operator new and delete, in every form (they must all be
// replaced together, or a sanitizer's own forms would free what malloc gave), built on
// malloc and free, with the size check of AllocationWatch and the refusal of
// AllocationRefusal.
#include "reliability/alloc_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace zentoq::reliability {

namespace {
// These four are shared by all threads, so guards of one kind can't overlap: a second one
// overwrites the first one's setting, and whichever is destroyed first switches it off for both.
std::atomic<size_t> g_limit{0};  // 0: no watch
std::atomic<size_t> g_largest{0};
std::atomic<size_t> g_refuse_from{0};  // 0: no refusal
std::atomic<size_t> g_refused{0};
// Exempts this thread from g_refuse_from; the countdown and the watch still apply to it.
thread_local bool t_spared = false;
// AllocationCountdown: requests left before the refused one on this thread (0: none
// armed), and whether it came.
thread_local size_t t_countdown = 0;
thread_local bool t_counted_out = false;

// Runs before the memory is requested, so a refused request allocates nothing. A request that
// throws here also never reaches the g_largest update below.
void note(size_t n) {
  // With a countdown of 3, two requests lower it to 1 and the third brings it to 0 and throws.
  // Zero also means disarmed, so later requests on this thread pass.
  if (t_countdown != 0 && --t_countdown == 0) {
    t_counted_out = true;
    throw std::bad_alloc();
  }
  const size_t refuse_from = g_refuse_from.load(std::memory_order_relaxed);
  if (refuse_from != 0 && n >= refuse_from && !t_spared) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  const size_t limit = g_limit.load(std::memory_order_relaxed);
  if (limit == 0 || n <= limit) return;
  size_t cur = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once n is stored or another thread has stored
  // something at least as large.
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

void* allocate(size_t n) {
  note(n);
  for (;;) {
    // malloc(0) may return null, which would look like exhaustion here, so one byte is requested
    // instead.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    // The handler is fetched again on each round because it may free memory, install another
    // handler or throw.
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* allocate_aligned(size_t n, std::align_val_t al) {
  note(n);
  const size_t a = static_cast<size_t>(al);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 163 / 64 * 64 = 128,
  // and 0 bytes become 64.
  const size_t rounded = (n == 0 ? a : (n + a - 1) / a * a);
  for (;;) {
    if (void* p = std::aligned_alloc(a, rounded)) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

}  // namespace

AllocationWatch::AllocationWatch(size_t max_bytes) {
  // Cleared before the limit is set, so that a large request from another thread isn't wiped after
  // being noted. A max_bytes of 0 leaves the watch off.
  g_largest.store(0);
  g_limit.store(max_bytes);
}

AllocationWatch::~AllocationWatch() { g_limit.store(0); }

size_t AllocationWatch::largest_over_limit() const { return g_largest.load(); }

AllocationRefusal::AllocationRefusal(size_t min_bytes, bool other_threads_only) {
  t_spared = other_threads_only;
  g_refused.store(0);
  // Zero is the off value, so a minimum of 0 is stored as 1.
  g_refuse_from.store(min_bytes == 0 ? 1 : min_bytes);
}

AllocationRefusal::~AllocationRefusal() {
  g_refuse_from.store(0);
  // The flag is thread-local, so the guard must be destroyed on the thread that made it.
  t_spared = false;
}

size_t AllocationRefusal::refused() const { return g_refused.load(); }

AllocationCountdown::AllocationCountdown(size_t nth) {
  t_counted_out = false;
  t_countdown = nth;
}

AllocationCountdown::~AllocationCountdown() { t_countdown = 0; }

bool AllocationCountdown::refused() const { return t_counted_out; }

}  // namespace zentoq::reliability

using zentoq::reliability::allocate;
using zentoq::reliability::allocate_aligned;

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  // bad_alloc from note() or from exhaustion, and anything a new handler throws, ends here as
  // nullptr.
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

// free() takes memory from both malloc and aligned_alloc, so every form of delete can be the same
// call.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
