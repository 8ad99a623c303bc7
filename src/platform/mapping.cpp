#include "platform/mapping.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdint>

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace zentoq::platform {

namespace {

// The shared file mappings of this process. A mapping holds the open file description
// it was made from, and with it the file's writer lock (platform/file.h): a forked
// child's copy would keep a killed writer's file locked for as long as the child lives.
// So in the child, right after fork, each one is replaced in place by zero pages, which
// hold nothing (the child cannot use the inherited handle; it reads zeros, not freed
// memory). The mutex is held across fork so the child's copy of the table is whole.
struct SharedMappings {
  std::mutex mu;
  std::map<const uint8_t*, size_t> ranges;
};

SharedMappings& shared_mappings();

void shared_mappings_prepare() { shared_mappings().mu.lock(); }
void shared_mappings_parent() { shared_mappings().mu.unlock(); }
void shared_mappings_child() {
  SharedMappings& t = shared_mappings();
  for (const auto& [data, size] : t.ranges) {
    ::mmap(const_cast<uint8_t*>(data), size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  }
  t.ranges.clear();
  t.mu.unlock();
}

SharedMappings& shared_mappings() {
  // Never destroyed: mappings may outlive statics.
  static SharedMappings* table = [] {
    auto* t = new SharedMappings();
    ::pthread_atfork(shared_mappings_prepare, shared_mappings_parent, shared_mappings_child);
    return t;
  }();
  return *table;
}

}  // namespace

Mapping::~Mapping() {
  if (size_ == 0) return;
  {
    SharedMappings& t = shared_mappings();
    std::lock_guard g(t.mu);
    t.ranges.erase(data_);
  }
  ::munmap(const_cast<uint8_t*>(data_), mapped_);
}

Result<std::shared_ptr<const Mapping>> Mapping::map_readonly(const File& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(DbError::io_errno(errno));
  if (st.st_size == 0) return fail(DbError::io("cannot mmap an empty file"));
  size_t n = static_cast<size_t>(st.st_size);
  SharedMappings& t = shared_mappings();
  std::lock_guard g(t.mu);
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return fail(DbError::io_errno(errno));
  t.ranges.emplace(static_cast<const uint8_t*>(p), n);
  return std::shared_ptr<const Mapping>(new Mapping(static_cast<const uint8_t*>(p), n, file.fd()));
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kSmallPage = 4096;

// At least `n` bytes of anonymous memory; `mapped` is set to the length mapped. From one
// huge page up the range is whole huge pages on a huge-page boundary, advised for huge
// pages: a copy of a few megabytes then takes a fault per 2 MiB instead of one per
// 4 KiB, which on a virtual machine is most of its cost. The slack taken to align it is
// given back at once.
void* map_anonymous(size_t n, size_t& mapped) {
  if (n < kHugePage) {
    mapped = n;
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  if (n > SIZE_MAX - 2 * kHugePage) {
    errno = ENOMEM;
    return nullptr;
  }
  const size_t length = (n + kHugePage - 1) & ~(kHugePage - 1);
  void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  const uintptr_t end = aligned + length;
  if (base + length + kHugePage > end) ::munmap(reinterpret_cast<void*>(end), base + length + kHugePage - end);
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
#endif
  mapped = length;
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Result<std::shared_ptr<const Mapping>> Mapping::copy_readonly(const File& file, uint64_t from) {
  ZQ_TRY_ASSIGN(const uint64_t size, file.size());
  if (size == 0) return fail(DbError::io("cannot mmap an empty file"));
  const size_t n = from < size ? static_cast<size_t>(size - from) : 1;
  size_t mapped = 0;
  void* p = map_anonymous(n, mapped);
  if (p == nullptr) return fail(DbError::io_errno(errno));
  std::shared_ptr<const Mapping> m(new Mapping(static_cast<const uint8_t*>(p), n, -1, mapped));
  if (from < size) {
    // A file cut back meanwhile leaves the rest zero, which the image checks reject.
    ZQ_TRY(file.read_full_at(from, std::span<uint8_t>(static_cast<uint8_t*>(p), n)));
  }
  if (::mprotect(p, mapped, PROT_READ) != 0) return fail(DbError::io_errno(errno));
  return m;
}

PageBuffer PageBuffer::allocate(size_t bytes) {
  PageBuffer b;
  if (bytes < kHugePage) {
    b.data_ = new (std::nothrow) uint8_t[bytes];
    return b;
  }
  size_t mapped = 0;
  if (void* p = map_anonymous(bytes, mapped)) {
    b.data_ = static_cast<uint8_t*>(p);
    b.mapped_ = mapped;
  }
  return b;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    PageBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ == nullptr) return;
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    delete[] data_;
  }
}

void advise_huge_pages(void* data, size_t bytes) {
  constexpr uintptr_t kHuge = kHugePage;
  if (data == nullptr || bytes < 4 * kHuge) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (begin >= end) return;
#ifdef MADV_HUGEPAGE
  // Declined (no THP in this kernel, or "never"): the pages stay small.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t huge_array_span(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* map_huge_array(size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return nullptr;
  const size_t span = huge_array_span(bytes);
  // One huge page more than the array, so that an aligned start lies inside; the slack
  // on either side goes straight back.
  const size_t mapped = span + kHugePage;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto raw = reinterpret_cast<uintptr_t>(p);
  const uintptr_t begin = (raw + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  if (begin > raw) ::munmap(p, begin - raw);
  if (const uintptr_t tail = raw + mapped - (begin + span); tail > 0) {
    ::munmap(reinterpret_cast<void*>(begin + span), tail);
  }
#ifdef MADV_HUGEPAGE
  (void)::madvise(reinterpret_cast<void*>(begin), span, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<void*>(begin);
}

void unmap_huge_array(void* data, size_t bytes) {
  if (data != nullptr) ::munmap(data, huge_array_span(bytes));
}

void* reserve_memory_region(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  advise_huge_pages(p, bytes);
  return p;
}

size_t address_space_limit() {
  struct rlimit r{};
  if (::getrlimit(RLIMIT_AS, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<size_t>(r.rlim_cur);
}

void release_region_pages(void* data, size_t bytes) { (void)::madvise(data, bytes, MADV_DONTNEED); }

}  // namespace zentoq::platform
