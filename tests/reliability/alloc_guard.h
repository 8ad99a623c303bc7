// Watches the size of single allocations while damaged files are opened: a size taken
// from a count in the file, unchecked, shows up as one huge request. The program's
// operator new reports to it; allocations are never refused or changed.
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

}  // namespace zentoq::reliability
