// Debug text of a string: the text between double quotes, with \\ \" \t \r \n \0 for
// the backslash, the double quote, tab, carriage return, line feed and NUL, and
// \u{hex} (lower case, no leading zeros) for every other code point that is not
// printable or that extends a grapheme (combining marks, variation selectors...).
// Everything else, the single quote included, stands as it is. This is the form that
// error key lists and record reprs show.
#pragma once

#include <string>
#include <string_view>

namespace zentoq::text {

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF, not checked).
void append_utf8(std::string& out, char32_t cp);

std::string debug_quote(std::string_view s);
void append_debug_quote(std::string& out, std::string_view s);

}  // namespace zentoq::text
