/*
 * Bounds-checked reads of little-endian fields, and the message text of their errors. The caller
 * passes one offset through successive reads; each goes through need before it touches the buffer,
 * and the offset advances only after the load. A failed read therefore leaves it at the start of
 * the field that did not fit.
 */
#include "vector/ivf/serialize/serialize.h"

#include <fmt/format.h>

#include "util/binary.h"

namespace zentoq::vector {

std::string SerializeError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("IO error: {}", text);
    case Kind::InvalidMagic:
      return fmt::format("Invalid magic: expected 0x{:08X}, got 0x{:08X}", a, b);
    case Kind::BufferUnderflow:
      return fmt::format("Buffer underflow in {}: need {} bytes at offset {}, but only {} available", text, a, b, c);
    case Kind::InvalidMetric:
      return fmt::format("Invalid metric value: {}. Expected 0 (cosine), 1 (euclidean), or 2 (dot)", a);
  }
  return text;
}

namespace serialize {
namespace {

// Compares n with the bytes left instead of adding it to offset, since that sum could wrap. With
// 10 bytes, offset 8 and n 4, 4 exceeds the 2 left and the error reports 2 available.
SerializeResult<void> need(Bytes buf, uint64_t offset, uint64_t n, std::string_view context) {
  const uint64_t size = buf.size();
  if (offset > size || n > size - offset) {
    return std::unexpected(
        SerializeError::buffer_underflow(std::string(context), n, offset, offset < size ? size - offset : 0));
  }
  return {};
}

template <typename T>
SerializeResult<T> read_le(Bytes buf, uint64_t& offset, std::string_view context) {
  if (auto ok = need(buf, offset, sizeof(T), context); !ok) return std::unexpected(ok.error());
  const T v = binary::load_le<T>(buf.data() + offset);
  offset += sizeof(T);
  return v;
}

}  // namespace

SerializeResult<uint32_t> read_u32(Bytes buf, uint64_t& offset, std::string_view context) {
  return read_le<uint32_t>(buf, offset, context);
}
SerializeResult<uint64_t> read_u64(Bytes buf, uint64_t& offset, std::string_view context) {
  return read_le<uint64_t>(buf, offset, context);
}
SerializeResult<float> read_f32(Bytes buf, uint64_t& offset) { return read_le<float>(buf, offset, "row group data"); }
SerializeResult<void> check_bytes(Bytes buf, uint64_t offset, uint64_t n, std::string_view context) {
  return need(buf, offset, n, context);
}

}  // namespace serialize
}  // namespace zentoq::vector
