// Header page parsing: raw input, and a 4096-byte page built from the input that is
// given a valid magic and header CRC half of the time so the field reads are reached.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/header/header.h"
#include "util/binary.h"
#include "util/checksum.h"

using namespace zentoq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)header::parse_header(std::span(data, size));

  std::vector<uint8_t> page(4096);
  if (size > 0) std::memcpy(page.data(), data, std::min<size_t>(size, page.size()));
  if (size > 0 && (data[0] & 1) != 0) {
    std::memcpy(page.data(), HEADER_MAGIC.data(), HEADER_MAGIC.size());
    binary::write_u32_at(page, header::kHeaderCrcOffset, crc32(std::span(page).first(header::kHeaderCrcOffset)));
  }
  auto h = header::parse_header(page);
  if (!h) return 0;
  // Whatever was parsed serialises and parses back to the same fields.
  std::vector<uint8_t> again(4096);
  header::serialize_header_into(*h, again);
  auto back = header::parse_header(again);
  if (!back || !(*back == *h)) std::abort();
  return 0;
}
