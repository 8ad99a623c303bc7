// ChaCha with 12 rounds as a pseudo-random stream: a 32-byte key, a 64-bit block
// counter from 0, a zero stream id; output words are taken in block order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zentoq::vector {

class ChaCha12 {
 public:
  explicit ChaCha12(const std::array<uint8_t, 32>& key);
  // A key expanded from a 64-bit seed (splitmix64), so equal seeds give equal streams.
  static ChaCha12 from_seed(uint64_t seed);
  // A key of 32 bytes from the kernel's random source (a failure panics).
  static ChaCha12 from_entropy();

  uint32_t next_u32();
  uint64_t next_u64();  // two words, the first as the low half
  // Uniform in [0, n): a widening multiplication of 64-bit words, rejecting those that
  // would bias the result. n = 0 is a programming error (panic).
  uint64_t below(uint64_t n);

 private:
  void refill();
  std::array<uint32_t, 8> key_{};
  uint64_t counter_ = 0;
  std::array<uint32_t, 16> block_{};
  size_t used_ = 16;
};

}  // namespace zentoq::vector
