// A read-only, shared memory mapping of a whole file (RAII).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>

#include "base/error.h"
#include "platform/file.h"

namespace zentoq::platform {

class Mapping {
 public:
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps the file as it is now. An empty file is an Io error "cannot mmap an empty file".
  static Result<std::shared_ptr<const Mapping>> map_readonly(const File& file);

  // A private copy in anonymous memory of the file's bytes [from, file end) (one zero
  // byte when `from` is at or past the end). Later writes to the file and a shorter file
  // do not reach it, so a handle that only reads keeps the image it loaded whatever the
  // writer does to the file.
  static Result<std::shared_ptr<const Mapping>> copy_readonly(const File& file, uint64_t from);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // The descriptor a file mapping was made from (-1 for a private copy), borrowed, not
  // owned: valid only while the File it came from stays open, as it does while the
  // mapping's maker parses it. Reading through it gives the mapped bytes (the mapping is
  // shared) without faulting the pages into this address space.
  int source_fd() const { return source_fd_; }

 private:
  Mapping(const uint8_t* d, size_t n, int source_fd = -1, size_t mapped = 0)
      : data_(d), size_(n), mapped_(mapped != 0 ? mapped : n), source_fd_(source_fd) {}
  const uint8_t* data_;
  size_t size_;
  // The length of the address range, which a private copy may round up past size_.
  size_t mapped_;
  int source_fd_;
};

// Writable memory for a buffer filled once and then read, such as a decoded section:
// allocate_array's, freed with it.
class PageBuffer {
 public:
  PageBuffer() = default;
  // Null when the system refuses the memory.
  static PageBuffer allocate(size_t bytes);
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  uint8_t* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  uint8_t* data_ = nullptr;
  size_t bytes_ = 0;
};

// A buffer of `size` bytes whose contents start undefined, for a caller that writes it
// whole, as a read or a decode does (a zero fill first would be one more pass over it).
// A large one lies in huge pages: filling it takes a page fault per 2 MiB, not per
// 4 KiB. Throws bad_alloc when the system refuses the memory.
class PageBytes {
 public:
  PageBytes() = default;
  explicit PageBytes(size_t size) : data_(PageBuffer::allocate(size)), size_(size) {
    if (!data_ && size != 0) throw std::bad_alloc();
  }
  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view text() const {
    return size_ == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data_.get()), size_);
  }
  // Keeps the first `size` bytes (no more than it has); the memory stays as it is.
  void shrink_to(size_t size) { size_ = std::min(size_, size); }

 private:
  PageBuffer data_;
  size_t size_ = 0;
};

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes) with huge
// pages when it offers them (transparent huge pages, "madvise" mode or wider). A buffer
// of hundreds of megabytes then takes one page fault per 2 MiB instead of one per 4 KiB
// when it is first written. Advice only: nothing changes where the kernel declines, and
// ranges below a few huge pages are left alone.
void advise_huge_pages(void* data, size_t bytes);

// `bytes` of anonymous, private address space, readable and writable, that counts
// against no commit limit: pages come into being on first touch. Advised for huge pages
// as above. nullptr when the system refuses (a strict overcommit policy, an address
// space limit). Never unmapped: for process-wide arenas.
void* reserve_memory_region(size_t bytes);
// The process's limit on address space (RLIMIT_AS) in bytes; SIZE_MAX when there is none.
size_t address_space_limit();
// Gives the pages of [data, data + bytes), a part of such a region, back to the system;
// the range stays usable and reads as zeros on its next touch.
void release_region_pages(void* data, size_t bytes);
// Faults in the whole pages inside [data, data + bytes) for writing, now and on this
// thread: the kernel zeroes them here instead of at the first write to each, so that
// threads can share that work out before one thread fills the memory. Nothing where
// the system cannot (it is only sooner what the writes would do anyway).
void populate_pages(void* data, size_t bytes);

// Below this a buffer stays on the heap: most of its one huge page would go unused.
inline constexpr size_t kHugeArrayMinBytes = size_t{1} << 20;

// Memory for one large array: `bytes` rounded up to whole 2 MiB pages, in an anonymous
// private mapping aligned to them. The huge pages the array fills whole are advised for
// huge pages, so that their first touch takes one page fault per 2 MiB; the rest, less
// than one huge page, is advised against them, so that only what the array touches there
// is cleared and held (in a huge page, a probe table of 1 MiB held 2 MiB). With
// `huge_end`, the end is in huge pages too: for a short-lived array, which holds it only
// briefly and would pay a fault per 4 KiB there. nullptr when the system refuses.
// unmap_huge_array() with the same `bytes` gives it back.
void* map_huge_array(size_t bytes, bool huge_end = false);
void unmap_huge_array(void* data, size_t bytes);

// Memory for an array of `bytes`: from `huge_from` up map_huge_array's (with its end in
// huge pages when `huge_from` is below kHugeArrayMinBytes: a scratch array), below it the
// heap's (aligned as operator new aligns). nullptr when refused. free_array() with the
// same `bytes` and `huge_from` gives it back: the size decides where it came from.
void* allocate_array(size_t bytes, size_t huge_from = kHugeArrayMinBytes);
void free_array(void* data, size_t bytes, size_t huge_from = kHugeArrayMinBytes);

// Gives back to the system the whole pages within bytes [from, to) of an array of
// `array_bytes` from allocate_array: they read as zeros on their next touch. Only an
// array with a mapping of its own gives pages back; a heap one is left as it is.
void release_array_pages(void* data, size_t array_bytes, size_t from, size_t to, size_t huge_from = kHugeArrayMinBytes);

// Room for `n` elements in `v` (a vector or string), advised as above before anything
// touches the new pages. Pages an earlier use already touched keep their size.
template <typename V>
void reserve_huge(V& v, size_t n) {
  v.reserve(n);
  advise_huge_pages(v.data(), v.capacity() * sizeof(typename V::value_type));
}

}  // namespace zentoq::platform
