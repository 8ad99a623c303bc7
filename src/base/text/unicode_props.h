// Unicode character properties used by the text debug form: which code points print
// as themselves and which extend the preceding grapheme (combining marks and the like).
// The range tables are generated from the Unicode Character Database by
// scripts/gen-unicode-tables into unicode_tables.cpp.
#pragma once

#include <cstdint>
#include <span>

namespace zentoq::unicode {

// False for the general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except U+0020.
bool is_printable(char32_t c);
bool is_grapheme_extend(char32_t c);

namespace detail {

// Inclusive bounds; a table is sorted and its ranges neither overlap nor touch.
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

extern const std::span<const CodeRange> not_printable;
extern const std::span<const CodeRange> grapheme_extend;

}  // namespace detail
}  // namespace zentoq::unicode
