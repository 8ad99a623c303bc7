// An allocator for large arrays that are filled right after they are sized (the delta's
// map entries and probe tables, staged edge ops and grouping scratch; what a checkpoint
// gathers and the snapshot writer's work arrays) on platform::allocate_array: an array of
// at least platform::kHugeArrayMinBytes (by default) gets a mapping of its own, aligned
// to huge pages, in huge pages where it fills them whole (platform::map_huge_array).
// From the heap their fresh pages cost one fault per 4 KiB, and the unaligned ends of a
// heap block can never be huge pages. Smaller arrays use the heap.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/mapping.h"

namespace zentoq {

// `kHugeFrom`: the size from which an array gets a huge mapping of its own. Scratch
// arrays that live only while a bulk merge runs take one from a smaller size
// (ScratchVector), all of it in huge pages, the end of the last one too: each fresh
// small page costs a fault, dearer than zeroing tens of KiB where faults trap to a
// hypervisor, and their memory goes back when the merge ends.
template <typename T, size_t kHugeFrom = platform::kHugeArrayMinBytes>
struct BigArrayAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static_assert(kHugeFrom >= 1);
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  template <typename U>
  struct rebind {
    using other = BigArrayAllocator<U, kHugeFrom>;
  };

  BigArrayAllocator() noexcept = default;
  template <typename U>
  BigArrayAllocator(const BigArrayAllocator<U, kHugeFrom>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* p = platform::allocate_array(n * sizeof(T), kHugeFrom);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { platform::free_array(p, n * sizeof(T), kHugeFrom); }

  template <typename U>
  bool operator==(const BigArrayAllocator<U, kHugeFrom>&) const noexcept {
    return true;
  }
};

template <typename T>
using BigVector = std::vector<T, BigArrayAllocator<T>>;

// From 256 KiB up in huge pages.
template <typename T>
using ScratchVector = std::vector<T, BigArrayAllocator<T, size_t{256} << 10>>;

}  // namespace zentoq
