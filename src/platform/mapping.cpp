#include "platform/mapping.h"

#include <cerrno>
#include <sys/mman.h>
#include <sys/stat.h>

namespace zentoq::platform {

Mapping::~Mapping() {
  if (size_ > 0) ::munmap(const_cast<uint8_t*>(data_), size_);
}

Result<std::shared_ptr<const Mapping>> Mapping::map_readonly(const File& file) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(DbError::io_errno(errno));
  if (st.st_size == 0) return fail(DbError::io("cannot mmap an empty file"));
  size_t n = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, n, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (p == MAP_FAILED) return fail(DbError::io_errno(errno));
  return std::shared_ptr<const Mapping>(new Mapping(static_cast<const uint8_t*>(p), n));
}

Result<std::shared_ptr<const Mapping>> Mapping::copy_readonly(const File& file, uint64_t from) {
  ZQ_TRY_ASSIGN(const uint64_t size, file.size());
  if (size == 0) return fail(DbError::io("cannot mmap an empty file"));
  const size_t n = from < size ? static_cast<size_t>(size - from) : 1;
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(DbError::io_errno(errno));
  std::shared_ptr<const Mapping> m(new Mapping(static_cast<const uint8_t*>(p), n));
  if (from < size) {
    // A file cut back meanwhile leaves the rest zero, which the image checks reject.
    ZQ_TRY(file.read_full_at(from, std::span<uint8_t>(static_cast<uint8_t*>(p), n)));
  }
  if (::mprotect(p, n, PROT_READ) != 0) return fail(DbError::io_errno(errno));
  return m;
}

}  // namespace zentoq::platform
