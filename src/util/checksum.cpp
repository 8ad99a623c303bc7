#include "util/checksum.h"

#include <xxhash.h>
#include <zlib.h>

namespace zentoq {

void Crc32::update(std::span<const uint8_t> bytes) {
  // zlib answers a null buffer with the initial value 0, which would forget what came
  // before; an empty span (often a null one) changes nothing.
  if (bytes.empty()) return;
  crc_ = static_cast<uint32_t>(crc32_z(crc_, bytes.data(), bytes.size()));
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  Crc32 c;
  c.update(bytes);
  return c.value();
}

uint64_t xxh64(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

}  // namespace zentoq
