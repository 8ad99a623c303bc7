// Debug text of a string: double quotes, with backslash escapes for the backslash,
// the double quote, \t \r \n, and \u{XXXX} for other unprintable code points.
// This is the form error key lists and record reprs show.
#pragma once

#include <string>
#include <string_view>

namespace zentoq::text {

std::string debug_quote(std::string_view s);

}  // namespace zentoq::text
