// Little-endian readers and writers over byte buffers. Every multi-byte value in every
// format of this system is little-endian.
//
// The offset is one the caller has already checked against the buffer length; format
// decoders test lengths first and never rely on these for validation. An access past the
// end is a programming error and panics (see base/panic.h) instead of touching memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/panic.h"

namespace zentoq::binary {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

[[noreturn]] void out_of_bounds(size_t len, size_t index);

inline void check_range(size_t len, size_t offset, size_t width) {
  if (offset > len || width > len - offset) out_of_bounds(len, offset > len ? offset : offset + width - 1);
}

template <typename T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);  // the supported targets are little-endian
  return v;
}

template <typename T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint8_t read_u8_at(Bytes b, size_t off) {
  check_range(b.size(), off, 1);
  return b[off];
}
inline uint32_t read_u32_at(Bytes b, size_t off) {
  check_range(b.size(), off, 4);
  return load_le<uint32_t>(b.data() + off);
}
inline uint64_t read_u64_at(Bytes b, size_t off) {
  check_range(b.size(), off, 8);
  return load_le<uint64_t>(b.data() + off);
}
inline int64_t read_i64_at(Bytes b, size_t off) { return static_cast<int64_t>(read_u64_at(b, off)); }
inline double read_f64_at(Bytes b, size_t off) {
  check_range(b.size(), off, 8);
  return load_le<double>(b.data() + off);
}
// Element access to a packed u32 array: bytes 4*index .. 4*index+3.
inline uint32_t read_u32_at_index(Bytes b, size_t index) {
  if (index > (SIZE_MAX / 4)) out_of_bounds(b.size(), SIZE_MAX);
  return read_u32_at(b, index * 4);
}
inline uint64_t read_u64_at_index(Bytes b, size_t index) {
  if (index > (SIZE_MAX / 8)) out_of_bounds(b.size(), SIZE_MAX);
  return read_u64_at(b, index * 8);
}

inline void write_u8_at(MutBytes b, size_t off, uint8_t v) {
  check_range(b.size(), off, 1);
  b[off] = v;
}
inline void write_u32_at(MutBytes b, size_t off, uint32_t v) {
  check_range(b.size(), off, 4);
  store_le(b.data() + off, v);
}
inline void write_u64_at(MutBytes b, size_t off, uint64_t v) {
  check_range(b.size(), off, 8);
  store_le(b.data() + off, v);
}

// Appending writers for building encodings.
inline void put_u8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
inline void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  size_t n = out.size();
  out.resize(n + 4);
  store_le(out.data() + n, v);
}
inline void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  size_t n = out.size();
  out.resize(n + 8);
  store_le(out.data() + n, v);
}
inline void put_i64(std::vector<uint8_t>& out, int64_t v) { put_u64(out, static_cast<uint64_t>(v)); }
inline void put_f32(std::vector<uint8_t>& out, float v) {
  size_t n = out.size();
  out.resize(n + 4);
  store_le(out.data() + n, v);
}
inline void put_f64(std::vector<uint8_t>& out, double v) {
  size_t n = out.size();
  out.resize(n + 8);
  store_le(out.data() + n, v);
}
inline void put_bytes(std::vector<uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_bytes(std::vector<uint8_t>& out, std::string_view s) {
  out.insert(out.end(), reinterpret_cast<const uint8_t*>(s.data()),
             reinterpret_cast<const uint8_t*>(s.data()) + s.size());
}

inline constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

}  // namespace zentoq::binary
