#include "base/text/unicode_props.h"

#include <algorithm>

namespace zentoq::unicode {
namespace {

bool in_table(std::span<const detail::CodeRange> table, char32_t c) {
  const auto cp = static_cast<uint32_t>(c);
  // First range whose end is at or beyond c; c is inside it or in the gap before it.
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const detail::CodeRange& r, uint32_t v) { return r.last < v; });
  return it != table.end() && it->first <= cp;
}

}  // namespace

bool is_printable(char32_t c) {
  if (c < 0x20) return false;
  if (c < 0x7f) return true;
  return !in_table(detail::not_printable, c);
}

bool is_grapheme_extend(char32_t c) {
  // No code point below U+0300 has the property.
  return c >= 0x300 && in_table(detail::grapheme_extend, c);
}

}  // namespace zentoq::unicode
