// The run arena: memory for the small arrays a bulk load gives each node (its edge runs,
// its property list, its first property values) carved from large chunks instead of one
// heap allocation each. Replaying a WAL that holds a loaded graph builds hundreds of
// thousands of such arrays; from the heap each costs an allocation and its fresh pages one page fault per
// 4 KiB, from a chunk it costs a pointer bump, and the chunks lie in a region advised for
// huge pages.
//
// Carving happens only on a thread inside a BulkScope; everywhere else RunAllocator is
// the heap. An array carved from a chunk is an ordinary allocation to its owner: it may
// move between deltas, be freed on any thread, or be replaced when it grows (the new
// array then comes from the heap, or from the chunk of a scope). Each chunk counts its
// live arrays (and the scope that carves from it); the last one to go hands the chunk's
// pages back to the system, so clearing a replayed delta frees its memory as the heap
// would.
//
// The chunks lie in one address range reserved once per process, so that whether an
// array came from a chunk is a range check on its address. Without that range (the
// system refused it) or once every chunk is in use, carving falls back to the heap.
//
// Carved space is never reused while its chunk lives, so only arrays that are mostly
// built once belong here: a value that replaces another does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace zentoq {

namespace run_arena {

// Only loads of at least this many entries (records, nodes, edges, properties) open a
// BulkScope. A chunk's first touch costs a whole huge page and a chunk stays while any
// array carved from it lives: small loads that each took one would each hold a chunk,
// megabytes for a few arrays, until the delta is emptied.
inline constexpr size_t kMinBulkEntries = size_t{1} << 16;

// Bytes carved from a chunk, or nullptr: no BulkScope on this thread, no bytes or a size
// above the carving limit, or no chunk to be had.
void* allocate(size_t bytes, size_t align);
// Whether a BulkScope is open on this thread (RunAllocator carves here).
bool carving();
// Whether `p` lies in the arena's range (then it must go back through release()).
bool owns(const void* p);
// An array carved by allocate() is gone; its chunk is freed with the last one.
void release(void* p);
// The address range the arena reserves under a limit on address space (SIZE_MAX: none);
// 0 when the share it may take is too small to carve from.
size_t region_bytes_for(size_t address_space_limit);

// While one lives on a thread, RunAllocator carves from chunks there. Scopes nest; only
// the outermost one counts.
class BulkScope {
 public:
  BulkScope();
  // A scope for a load of `entries` entries: carving only when it is at least
  // kMinBulkEntries, else no scope at all (the heap serves).
  explicit BulkScope(size_t entries);
  ~BulkScope();
  BulkScope(const BulkScope&) = delete;
  BulkScope& operator=(const BulkScope&) = delete;

 private:
  bool active_ = true;
  bool outermost_ = false;
};

}  // namespace run_arena

// A stateless allocator: carves from the run arena inside a BulkScope, else uses the heap;
// frees to wherever the array came from.
template <typename T>
struct RunAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  RunAllocator() noexcept = default;
  template <typename U>
  RunAllocator(const RunAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    if (void* p = run_arena::allocate(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (run_arena::owns(p)) {
      run_arena::release(p);
    } else {
      std::allocator<T>().deallocate(p, n);
    }
  }

  template <typename U>
  bool operator==(const RunAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zentoq
