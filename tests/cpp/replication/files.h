// File helpers of the replication tests, and a frame decoder of their own that does not
// use the production reader.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zentoq::test {

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline uint64_t le_at(const std::string& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// Log indexes of the whole frames of a segment file; `torn` is set when bytes follow
// the last whole frame.
inline std::vector<uint64_t> frame_indexes(const std::string& bytes, bool* torn = nullptr) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at + 32 <= bytes.size()) {
    const uint64_t len = le_at(bytes, at + 24, 4);
    if (at + 32 + len > bytes.size()) break;
    out.push_back(le_at(bytes, at + 16, 8));
    at += 32 + len;
  }
  if (torn) *torn = at != bytes.size();
  return out;
}

}  // namespace zentoq::test
