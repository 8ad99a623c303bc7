// The text forms that Python code sees in reprs: numbers, booleans, optional values,
// quoted text and float vectors. Every repr is built from these, never ad hoc.
//
//   float display  shortest round-trip digits, never an exponent, no fraction for
//                  integral values: 1 0.5 100000000000000000000 0.0000001 -0
//   float debug    shortest round-trip digits, always a fraction (1.0 -0.0 0.5); an
//                  exponent when |v| >= 1e16 or 0 < |v| < 1e-4: 1e16 1.5e-5 5e-324
//   both           NaN inf -inf
//   debug forms    integers in decimal, true/false, Some(x)/None, text quoted as
//                  debug_string.h says, float vectors as [1.0, 2.5]
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text/debug_string.h"

namespace zentoq::text {

void append_float_display(std::string& out, double v);
void append_float_debug(std::string& out, double v);
std::string float_display(double v);
std::string float_debug(double v);
// Fixed point with exactly `digits` digits after the point; NaN, inf and -inf as above.
std::string float_fixed(double v, int digits);

constexpr std::string_view bool_text(bool b) { return b ? "true" : "false"; }

inline void append_debug(std::string& out, bool v) { out += bool_text(v); }

template <std::integral T>
  requires(!std::same_as<T, bool>)
void append_debug(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

inline void append_debug(std::string& out, double v) { append_float_debug(out, v); }
inline void append_debug(std::string& out, std::string_view v) { append_debug_quote(out, v); }
void append_debug(std::string& out, std::span<const double> v);

template <typename T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out.push_back(')');
}

template <typename T>
std::string debug(const T& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

}  // namespace zentoq::text
