#include "platform/mapping.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <map>
#include <mutex>
#include <new>
#include <utility>

namespace zentoq::platform {

namespace {

// The shared file mappings of this process. A mapping holds the open file description
// it was made from: normally one of its own (map_readonly), but the file's locked one
// where that cannot be opened, and then with it the file's writer lock (platform/file.h):
// a forked child's copy would keep a killed writer's file locked for as long as the
// child lives. Either way the child has no use for the parent's file. So in the child, right after fork, each one is
// replaced in place by zero pages, which hold nothing (the child cannot use the inherited handle; it reads zeros, not
// freed memory). The mutex is held across fork so the child's copy of the table is whole.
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
  // The handle is allocated empty before anything is mapped: the destructor of a full
  // one takes the table's mutex, so it must never run while the mutex is held here, and
  // a refused allocation must leave no mapping, descriptor or table entry behind.
  std::shared_ptr<Mapping> m(new Mapping(nullptr, 0, file.fd()));
  // The writer lock belongs to the open file description of `file`, and a mapping holds
  // the description it was made from until the mapping is torn down. A killed process's
  // address space may be torn down after it is reaped (whoever still holds a reference
  // to it, such as the kernel's huge-page scanner, drops it later), and with it the
  // lock: a reopen right after the kill would find the file locked. So the mapping is
  // made from a description of its own, opened anew on the same file, which holds no
  // lock; the writer lock then lasts exactly as long as the descriptor.
  // Without /proc the file's own description serves.
  int own = -1;
  if (const std::optional<std::string> proc = descriptor_path(file.fd())) {
    own = open_descriptor(*proc, O_RDONLY | O_CLOEXEC);
  }
  struct stat same;
  if (own >= 0 && (::fstat(own, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)) {
    ::close(own);
    own = -1;
  }
  SharedMappings& t = shared_mappings();
  std::lock_guard g(t.mu);
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, own >= 0 ? own : file.fd(), 0);
  const int map_errno = errno;
  if (own >= 0) ::close(own);
  if (p == MAP_FAILED) return fail(DbError::io_errno(map_errno));
  try {
    t.ranges.emplace(static_cast<const uint8_t*>(p), n);
  } catch (...) {
    ::munmap(p, n);
    throw;
  }
  m->data_ = static_cast<const uint8_t*>(p);
  m->size_ = n;
  m->mapped_ = n;
  return std::shared_ptr<const Mapping>(std::move(m));
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t huge_array_span(size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* map_huge_array(size_t bytes, bool huge_end) {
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
  // Huge pages only where the array fills them whole (unless `huge_end`): one at its end
  // would be cleared and held whole at the first touch, up to 2 MiB past the last byte
  // the array uses. The end is advised against them, so that a system that gives huge
  // pages unasked leaves it small too.
  [[maybe_unused]] const size_t whole = huge_end ? span : bytes & ~(kHugePage - 1);
#ifdef MADV_HUGEPAGE
  if (whole > 0) (void)::madvise(reinterpret_cast<void*>(begin), whole, MADV_HUGEPAGE);
#endif
#ifdef MADV_NOHUGEPAGE
  if (whole < span) (void)::madvise(reinterpret_cast<void*>(begin + whole), span - whole, MADV_NOHUGEPAGE);
#endif
  return reinterpret_cast<void*>(begin);
}

void unmap_huge_array(void* data, size_t bytes) {
  if (data != nullptr) ::munmap(data, huge_array_span(bytes));
}

Result<std::shared_ptr<const Mapping>> Mapping::copy_readonly(const File& file, uint64_t from) {
  ZQ_TRY_ASSIGN(const uint64_t size, file.size());
  if (size == 0) return fail(DbError::io("cannot mmap an empty file"));
  const size_t n = from < size ? static_cast<size_t>(size - from) : 1;
  // Large copies in huge pages: on a virtual machine a fault per 4 KiB page costs more
  // than the copy itself.
  const bool huge = n >= kHugeArrayMinBytes;
  const size_t mapped = huge ? huge_array_span(n) : n;
  void* p = huge ? map_huge_array(n) : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == nullptr || p == MAP_FAILED) return fail(DbError::io_errno(p == nullptr ? ENOMEM : errno));
  std::shared_ptr<const Mapping> m(new Mapping(static_cast<const uint8_t*>(p), n, -1, mapped));
  if (from < size) {
    // A file cut back meanwhile leaves the rest zero, which the image checks reject.
    ZQ_TRY(file.read_full_at(from, std::span<uint8_t>(static_cast<uint8_t*>(p), n)));
  }
  if (::mprotect(p, mapped, PROT_READ) != 0) return fail(DbError::io_errno(errno));
  return m;
}

void* allocate_array(size_t bytes, size_t huge_from) {
  if (bytes >= huge_from) return map_huge_array(bytes, huge_from < kHugeArrayMinBytes);
  return ::operator new(bytes, std::nothrow);
}

void free_array(void* data, size_t bytes, size_t huge_from) {
  if (bytes >= huge_from) {
    unmap_huge_array(data, bytes);
  } else {
    ::operator delete(data);
  }
}

PageBuffer PageBuffer::allocate(size_t bytes) {
  PageBuffer b;
  b.data_ = static_cast<uint8_t*>(allocate_array(bytes));
  if (b.data_ != nullptr) b.bytes_ = bytes;
  return b;
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    PageBuffer old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) free_array(data_, bytes_);
}

namespace {

// The whole pages of `page` bytes (a power of two) that lie within [data, data + bytes),
// as an address range; empty when there are none.
std::pair<uintptr_t, uintptr_t> whole_pages(const void* data, size_t bytes, uintptr_t page) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (at + page - 1) & ~(page - 1);
  const uintptr_t end = (at + bytes) & ~(page - 1);
  if (data == nullptr || begin >= end) return {0, 0};
  return {begin, end};
}

uintptr_t small_page() { return static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

void advise_huge_pages(void* data, size_t bytes) {
  if (bytes < 4 * kHugePage) return;
  const auto [begin, end] = whole_pages(data, bytes, kHugePage);
  if (begin >= end) return;
#ifdef MADV_HUGEPAGE
  // Declined (no THP in this kernel, or "never"): the pages stay small.
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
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

void release_array_pages(void* data, size_t array_bytes, size_t from, size_t to, size_t huge_from) {
  if (data == nullptr || array_bytes < huge_from || to > array_bytes || from >= to) return;
  const auto [begin, end] = whole_pages(static_cast<uint8_t*>(data) + from, to - from, small_page());
  if (begin < end) release_region_pages(reinterpret_cast<void*>(begin), end - begin);
}

void populate_pages(void* data, size_t bytes) {
  // Linux 5.14 and later; an older kernel refuses the advice (EINVAL).
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;
#endif
  const auto [begin, end] = whole_pages(data, bytes, small_page());
  if (begin >= end) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace zentoq::platform
