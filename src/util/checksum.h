// CRC-32 (IEEE 802.3 polynomial, the CRC of zlib and Ethernet) and XXH64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace zentoq {

// Incremental CRC-32: feeding the bytes in any split gives the CRC of their concatenation.
class Crc32 {
 public:
  void update(std::span<const uint8_t> bytes);
  uint32_t value() const { return crc_; }
  // The CRC of bytes A then B, from the CRC of A, the CRC of B and B's length.
  static uint32_t combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b);

 private:
  uint32_t crc_ = 0;
};

uint32_t crc32(std::span<const uint8_t> bytes);

// XXH64 with seed 0, the key hash of the snapshot's key index.
uint64_t xxh64(std::string_view bytes);

// XXH3 (64 bits) of a block: a fast digest to tell blocks apart in memory. Never
// stored: its value may differ between versions of the library.
uint64_t xxh3(std::span<const uint8_t> bytes);

// Incremental XXH64 with seed 0. Where a digest must tell two versions of a file apart,
// CRC-32 alone cannot: a block that ends with its own CRC-32 leaves the running CRC in
// one fixed state whatever the block holds, so a file that starts with such a block
// (as a database file starts with its header page) has a whole-file CRC blind to it.
class Xxh64 {
 public:
  Xxh64();
  ~Xxh64();
  void update(std::span<const uint8_t> bytes);
  uint64_t value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zentoq
