// An allocator for the delta's large arrays (map entries and probe tables, staged edge
// ops, grouping scratch): an array of at least kBigArrayBytes gets a mapping of its own,
// aligned to and advised for huge pages. A bulk load fills such arrays completely right
// after sizing them; from the heap their fresh pages cost one fault per 4 KiB, and the
// unaligned ends of a heap block can never be huge pages. Smaller arrays use the heap.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/mapping.h"

namespace zentoq {

inline constexpr size_t kBigArrayBytes = platform::kHugeArrayMinBytes;

template <typename T>
struct BigArrayAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  BigArrayAllocator() noexcept = default;
  template <typename U>
  BigArrayAllocator(const BigArrayAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (n * sizeof(T) < kBigArrayBytes) return std::allocator<T>().allocate(n);
    void* p = platform::map_huge_array(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  // The size decides where the array came from, as it did in allocate().
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kBigArrayBytes) {
      std::allocator<T>().deallocate(p, n);
    } else {
      platform::unmap_huge_array(p, n * sizeof(T));
    }
  }

  template <typename U>
  bool operator==(const BigArrayAllocator<U>&) const noexcept {
    return true;
  }
};

template <typename T>
using BigVector = std::vector<T, BigArrayAllocator<T>>;

}  // namespace zentoq
