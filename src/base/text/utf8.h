// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF,
// no sequence cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zentoq::text {

// The sequence that starts at s[i] (i < s.size()): a well-formed one is `valid` and
// `len` long; otherwise `len` covers the longest prefix of a well-formed sequence found
// there (at least the byte at i), which a lossy decoder replaces as one unit.
struct Utf8Sequence {
  size_t len = 1;
  bool valid = false;
};
Utf8Sequence utf8_sequence_at(std::string_view s, size_t i);

bool valid_utf8(std::string_view s);
inline bool valid_utf8(std::span<const uint8_t> s) {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace zentoq::text
