// SerializeError and the bounds-checked little-endian readers of stored byte images
// (the "VEC1" vector store record, the IVF index images). A reader never reads outside
// its buffer: a field that does not fit is a BufferUnderflow naming what was being read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zentoq::vector {

struct SerializeError {
  enum class Kind : uint8_t { Io, InvalidMagic, BufferUnderflow, InvalidMetric };
  Kind kind;
  std::string text;  ///< Io: the I/O error; BufferUnderflow: the context
  uint64_t a = 0;    ///< InvalidMagic: expected; BufferUnderflow: need; InvalidMetric: value
  uint64_t b = 0;    ///< InvalidMagic: found; BufferUnderflow: offset
  uint64_t c = 0;    ///< BufferUnderflow: available

  static SerializeError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static SerializeError invalid_magic(uint32_t expected, uint32_t found) {
    return {Kind::InvalidMagic, {}, expected, found};
  }
  static SerializeError buffer_underflow(std::string context, uint64_t need, uint64_t offset, uint64_t available) {
    return {Kind::BufferUnderflow, std::move(context), need, offset, available};
  }
  static SerializeError invalid_metric(uint32_t value) { return {Kind::InvalidMetric, {}, value}; }
  // A part of an image that disagrees with the counts read before it: the part is short
  // of (or runs past) what they give it. `context` names the part and the counts; `need`
  // is the bytes the counts give it, `available` the bytes the image gave it.
  static SerializeError disagreeing(std::string context, uint64_t need, uint64_t offset, uint64_t available) {
    return buffer_underflow(std::move(context), need, offset, available);
  }

  // "IO error: {}", "Invalid magic: expected 0x{:08X}, got 0x{:08X}",
  // "Buffer underflow in {}: need {} bytes at offset {}, but only {} available",
  // "Invalid metric value: {}. Expected 0 (cosine), 1 (euclidean), or 2 (dot)".
  std::string to_string() const;
};

template <typename T>
using SerializeResult = std::expected<T, SerializeError>;

namespace serialize {

using Bytes = std::span<const uint8_t>;

// Each reads at `offset` and advances it past the field on success. `available` in an
// underflow is the bytes left from `offset` (0 when it lies beyond the end).
SerializeResult<uint32_t> read_u32(Bytes buf, uint64_t& offset, std::string_view context);
SerializeResult<uint64_t> read_u64(Bytes buf, uint64_t& offset, std::string_view context);
// Context always "row group data".
SerializeResult<float> read_f32(Bytes buf, uint64_t& offset);
// Succeeds when n bytes from `offset` lie inside the buffer (no overflow); moves nothing.
SerializeResult<void> check_bytes(Bytes buf, uint64_t offset, uint64_t n, std::string_view context);

}  // namespace serialize
}  // namespace zentoq::vector
