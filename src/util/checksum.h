// CRC-32 (IEEE 802.3 polynomial, the CRC of zlib and Ethernet) and XXH64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zentoq {

// Incremental CRC-32: feeding the bytes in any split gives the CRC of their concatenation.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t value() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

uint32_t crc32(std::span<const uint8_t> bytes);

// XXH64 with seed 0, the key hash of the snapshot's key index.
uint64_t xxh64(std::string_view bytes);

}  // namespace zentoq
