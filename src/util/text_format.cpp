#include "util/text_format.h"

#include <charconv>
#include <cmath>

#include "base/panic.h"

namespace zentoq::text {
namespace {

// The shortest decimal digits that read back as v (no sign, no leading or trailing
// zeros except for zero itself, which is "0") and the decimal exponent of the first
// digit: v = 0.d1d2d3... * 10^(exponent + 1).
struct ShortestDigits {
  char digits[24];
  size_t count = 0;
  int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
  // Scientific form of the shortest round trip: "d[.ddd]e[+-]xx", at most 24 chars.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  if (ec != std::errc()) panic("float formatting overflowed its buffer");
  ShortestDigits d;
  const char* p = buf;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // from_chars takes no '+', and the buffer is not NUL-terminated.
  const char* e = p + 1;
  if (e < end && *e == '+') ++e;
  std::from_chars(e, end, d.exponent);
  return d;
}

// NaN and the infinities; true when v was one of them.
bool append_special(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

// Positional notation; with `min_fraction` a bare integer gets ".0".
void append_positional(std::string& out, double v, bool min_fraction) {
  if (std::signbit(v)) out.push_back('-');
  const ShortestDigits d = shortest_digits(std::fabs(v));
  const std::string_view digits(d.digits, d.count);
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<size_t>(d.exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    if (min_fraction) out += ".0";
    return;
  }
  out += digits.substr(0, int_len);
  out.push_back('.');
  out += digits.substr(int_len);
}

void append_exponential(std::string& out, double v) {
  if (std::signbit(v)) out.push_back('-');
  const ShortestDigits d = shortest_digits(std::fabs(v));
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  fmt::format_to(std::back_inserter(out), "e{}", d.exponent);
}

}  // namespace

void append_float_display(std::string& out, double v) {
  if (append_special(out, v)) return;
  append_positional(out, v, false);
}

void append_float_debug(std::string& out, double v) {
  if (append_special(out, v)) return;
  const double a = std::fabs(v);
  if (a >= 1e16 || (a != 0.0 && a < 1e-4)) {
    append_exponential(out, v);
  } else {
    append_positional(out, v, true);
  }
}

std::string float_display(double v) {
  std::string out;
  append_float_display(out, v);
  return out;
}

std::string float_fixed(double v, int digits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return fmt::format("{:.{}f}", v, digits);
}

std::string float_debug(double v) {
  std::string out;
  append_float_debug(out, v);
  return out;
}

void append_debug(std::string& out, std::span<const double> v) {
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    append_float_debug(out, v[i]);
  }
  out.push_back(']');
}

}  // namespace zentoq::text
