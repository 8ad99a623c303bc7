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

}  // namespace zentoq::platform
