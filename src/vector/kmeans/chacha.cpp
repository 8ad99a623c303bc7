/*
 * Expands a 32-byte key into a repeatable stream of words and draws bounded integers from it. The
 * key comes from the caller, a 64-bit seed or the platform. Every draw goes through next_u32,
 * which calls refill once the 16 words of a block are spent, so 32-bit, 64-bit and bounded draws
 * share one position and their order decides what each gets.
 */
#include "vector/kmeans/chacha.h"

#include <bit>

#include "base/panic.h"
#include "platform/system.h"
#include "util/binary.h"

namespace zentoq::vector {
namespace {

inline void quarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b;
  d ^= a;
  d = std::rotl(d, 16);
  c += d;
  b ^= c;
  b = std::rotl(b, 12);
  a += b;
  d ^= a;
  d = std::rotl(d, 8);
  c += d;
  b ^= c;
  b = std::rotl(b, 7);
}

// Advances s itself, so the four calls in from_seed give four different key parts.
uint64_t splitmix64(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

ChaCha12::ChaCha12(const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < 8; ++i) key_[i] = binary::load_le<uint32_t>(key.data() + 4 * i);
}

ChaCha12 ChaCha12::from_seed(uint64_t seed) {
  std::array<uint8_t, 32> key{};
  uint64_t s = seed;
  for (size_t i = 0; i < 4; ++i) binary::store_le(key.data() + 8 * i, splitmix64(s));
  return ChaCha12(key);
}

ChaCha12 ChaCha12::from_entropy() {
  std::array<uint8_t, 32> key{};
  platform::random_bytes(key);
  return ChaCha12(key);
}

void ChaCha12::refill() {
  const std::array<uint32_t, 16> init = {0x61707865u,
                                         0x3320646eu,
                                         0x79622d32u,
                                         0x6b206574u,
                                         key_[0],
                                         key_[1],
                                         key_[2],
                                         key_[3],
                                         key_[4],
                                         key_[5],
                                         key_[6],
                                         key_[7],
                                         static_cast<uint32_t>(counter_),
                                         static_cast<uint32_t>(counter_ >> 32),
                                         0u,
                                         0u};
  std::array<uint32_t, 16> x = init;
  // Each pass is two rounds, columns then diagonals, so six passes make twelve.
  for (int round = 0; round < 6; ++round) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  // Adding the input back keeps the block from being undone by running the rounds in reverse.
  for (size_t i = 0; i < 16; ++i) block_[i] = x[i] + init[i];
  ++counter_;
  used_ = 0;
}

uint32_t ChaCha12::next_u32() {
  if (used_ == 16) refill();
  return block_[used_++];
}

uint64_t ChaCha12::next_u64() {
  // A separate statement fixes which word is low; operands of | have no set order.
  const uint64_t lo = next_u32();
  return lo | uint64_t{next_u32()} << 32;
}

uint64_t ChaCha12::below(uint64_t n) {
  if (n == 0) panic("cannot sample empty range");
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    // This is 2^64 mod n, always below n, so low >= n skips the division. For n = 3 it is 1: only
    // word 0 is redrawn, leaving a multiple of 3 words.
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

}  // namespace zentoq::vector
