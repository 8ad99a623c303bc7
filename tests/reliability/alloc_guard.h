// Watches the size of single allocations while damaged files are opened: a size taken
// from a count in the file, unchecked, shows up as one huge request. The program's
// operator new reports to it. AllocationRefusal makes it refuse large requests, as a
// system out of memory would.
#pragma once

#include <cstddef>

namespace zentoq::reliability {

// While one exists, requests above `max_bytes` are remembered.
class AllocationWatch {
 public:
  explicit AllocationWatch(size_t max_bytes);
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  // The largest request above the limit since construction, 0 when none.
  size_t largest_over_limit() const;
};

// While one exists, every request of at least `min_bytes` through operator new fails as
// when the system has no memory (bad_alloc; the nothrow forms return nullptr): on every
// thread, or with `other_threads_only` on every thread but the one that made it (the
// test's own), which reaches the work a library hands to its threads.
class AllocationRefusal {
 public:
  AllocationRefusal(size_t min_bytes, bool other_threads_only);
  ~AllocationRefusal();
  AllocationRefusal(const AllocationRefusal&) = delete;
  AllocationRefusal& operator=(const AllocationRefusal&) = delete;

  // Requests refused since construction.
  size_t refused() const;
};

// While one exists, the `nth` request through operator new (counting from 1) made on the
// thread that created it fails as AllocationRefusal's do; every other request succeeds.
// Stepping `nth` up from 1 until nothing is refused fails each allocation of a call once.
class AllocationCountdown {
 public:
  explicit AllocationCountdown(size_t nth);
  ~AllocationCountdown();
  AllocationCountdown(const AllocationCountdown&) = delete;
  AllocationCountdown& operator=(const AllocationCountdown&) = delete;

  // Whether the request was refused yet.
  bool refused() const;
};

}  // namespace zentoq::reliability
