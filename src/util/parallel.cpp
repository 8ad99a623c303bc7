#include "util/parallel.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>
#include <vector>

#include "platform/mapping.h"
#include "platform/threads.h"

namespace zentoq {

void in_parts(size_t parts, FunctionRef<void(size_t)> work) {
  // Declared before the futures: a part still running when an exception leaves this
  // function is waited for by its future's destructor, and must find `inline_parts`.
  std::vector<size_t> inline_parts;
  std::vector<std::future<void>> others;
  others.reserve(parts);
  for (size_t k = 1; k < parts; ++k) {
    try {
      others.push_back(std::async(std::launch::async, [work, k] { work(k); }));
    } catch (const std::system_error&) {
      inline_parts.push_back(k);
    }
  }
  work(0);
  for (size_t k : inline_parts) work(k);
  for (auto& f : others) f.get();
}

void populate_in_parts(void* data, size_t bytes) {
  constexpr size_t kMostThreads = 4;
  // Slices taken in turn, so that a thread slowed by its faults takes fewer.
  constexpr size_t kSlice = size_t{2} << 20;
  // A smaller array is faulted in as fast by the thread that fills it.
  if (bytes < 2 * kSlice) return;
  const size_t slices = (bytes + kSlice - 1) / kSlice;
  std::atomic<size_t> next{0};
  in_parts(std::clamp<size_t>(slices, 1, std::min(kMostThreads, platform::available_cpus())), [&](size_t) {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < slices;) {
      const size_t at = i * kSlice;
      platform::populate_pages(static_cast<char*>(data) + at, std::min(kSlice, bytes - at));
    }
  });
}

}  // namespace zentoq
