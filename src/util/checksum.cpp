#include "util/checksum.h"

#include <isa-l/crc.h>
#include <zlib.h>
// The state struct is only declared without this.
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace zentoq {

// ISA-L's reflected IEEE CRC is zlib's crc32 bit for bit (same polynomial, same pre- and
// post-inversion), so a running value chains exactly as zlib's does; it picks its
// carry-less-multiply kernel at run time (a few ns for a 48-byte frame, tens of GB/s on
// large blocks), where zlib's table CRC costs ~70 ns per small frame.
void Crc32::update(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  crc_ = crc32_gzip_refl(crc_, bytes.data(), bytes.size());
}

// zlib's combination applies to ISA-L's values, being the same CRC.
uint32_t Crc32::combine(uint32_t crc_a, uint32_t crc_b, uint64_t length_b) {
  static_assert(sizeof(z_off_t) >= sizeof(uint64_t));
  return static_cast<uint32_t>(crc32_combine(crc_a, crc_b, static_cast<z_off_t>(length_b)));
}

uint32_t crc32(std::span<const uint8_t> bytes) {
  Crc32 c;
  c.update(bytes);
  return c.value();
}

uint64_t xxh64(std::string_view bytes) { return XXH64(bytes.data(), bytes.size(), 0); }

uint64_t xxh3(std::span<const uint8_t> bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

struct Xxh64::State {
  XXH64_state_t s;
};

Xxh64::Xxh64() : state_(std::make_unique<State>()) { XXH64_reset(&state_->s, 0); }

Xxh64::~Xxh64() = default;

void Xxh64::update(std::span<const uint8_t> bytes) {
  if (!bytes.empty()) XXH64_update(&state_->s, bytes.data(), bytes.size());
}

uint64_t Xxh64::value() const { return XXH64_digest(&state_->s); }

}  // namespace zentoq
